// Makes a libcurl easy handle, null on failure; the caller must release it.
void* open_handle() {
  return curl_easy_init();
}
