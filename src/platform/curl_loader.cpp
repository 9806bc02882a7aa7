// libcurl, loaded on first use. With its dependencies (a TLS library, Kerberos, LDAP, SSH …) it
// adds about 4 MB to every process that links it, and a start that never looks anything up or
// downloads a model needs none of it. So the program does not link libcurl: these definitions of
// the few curl functions it calls load the library at the first call and hand on to it. When it
// cannot be loaded, curl_easy_init answers nullptr and curl_global_init CURLE_FAILED_INIT, which
// the callers report as a transfer that cannot start.
//
// The names are in parentheses: curl's header makes curl_easy_setopt and curl_easy_getinfo
// type-checking macros.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <typename F>
bool bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

// The library's functions, or nullptr when it cannot be loaded. Loaded once; never unloaded.
const Curl* curl() {
  static const Curl* loaded = []() -> const Curl* {
#ifdef __APPLE__
    void* library = ::dlopen("libcurl.4.dylib", RTLD_NOW | RTLD_LOCAL);
#else
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
#endif
    if (!library) return nullptr;
    static Curl c;
    const bool complete =
        bind(library, "curl_global_init", c.global_init) && bind(library, "curl_easy_init", c.easy_init) &&
        bind(library, "curl_easy_cleanup", c.easy_cleanup) &&
        bind(library, "curl_easy_reset", c.easy_reset) && bind(library, "curl_easy_setopt", c.easy_setopt) &&
        bind(library, "curl_easy_getinfo", c.easy_getinfo) &&
        bind(library, "curl_easy_perform", c.easy_perform) &&
        bind(library, "curl_easy_strerror", c.easy_strerror) &&
        bind(library, "curl_slist_append", c.slist_append) &&
        bind(library, "curl_slist_free_all", c.slist_free_all);
    return complete ? &c : nullptr;
  }();
  return loaded;
}

}  // namespace

extern "C" {

CURLcode(curl_global_init)(long flags) {
  return curl() ? curl()->global_init(flags) : CURLE_FAILED_INIT;
}

CURL*(curl_easy_init)() {
  return curl() ? curl()->easy_init() : nullptr;
}

// The functions below are only reached with a handle, so the library is there.

void(curl_easy_cleanup)(CURL* handle) {
  if (handle) curl()->easy_cleanup(handle);
}

void(curl_easy_reset)(CURL* handle) {
  curl()->easy_reset(handle);
}

// The one value after the option has the type the option's number range stands for, as in curl.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = curl()->easy_setopt(handle, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = curl()->easy_setopt(handle, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = curl()->easy_setopt(handle, option, va_arg(args, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    rc = curl()->easy_setopt(handle, option, va_arg(args, curl_off_t));
  else
    rc = curl()->easy_setopt(handle, option, va_arg(args, void*));
  va_end(args);
  return rc;
}

// Every piece of information is written through the one pointer given.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return curl()->easy_getinfo(handle, info, out);
}

CURLcode(curl_easy_perform)(CURL* handle) {
  return curl()->easy_perform(handle);
}

const char*(curl_easy_strerror)(CURLcode code) {
  return curl() ? curl()->easy_strerror(code) : "libcurl nicht ladbar";
}

curl_slist*(curl_slist_append)(curl_slist* list, const char* text) {
  return curl() ? curl()->slist_append(list, text) : nullptr;
}

void(curl_slist_free_all)(curl_slist* list) {
  if (list && curl()) curl()->slist_free_all(list);
}
}
