// The page's only way to the program: JSON over HTTP, with the session token in x-token on every
// /api/ request. Failures come back as two kinds of exception so callers can tell them apart:
// ApiError when the program answered with a refusal, OfflineError when it did not answer at all.

export class ApiError extends Error {
  constructor(status, detail, answer = null) {
    super(`${status} ${detail}`);
    this.name = 'ApiError';
    this.status = status;
    this.detail = detail; // the program's own "detail" text, or the HTTP status text
    // When the library database cannot be read: "unreadable", and the place of the log.
    this.database = answer?.database ?? null;
    this.log = answer?.log ?? null;
  }
}

export class OfflineError extends Error {
  constructor(cause) {
    super('no answer');
    this.name = 'OfflineError';
    this.cause = cause;
  }
}

// The program refuses a page that was not opened from its own address (missing or wrong token,
// or reached under a foreign host name). Nothing on the page works then.
const ACCESS_REFUSALS = new Set(['bad token', 'forbidden host']);

export function isAccessRefusal(err) {
  return err instanceof ApiError && err.status === 403 && ACCESS_REFUSALS.has(err.detail);
}

export function createApi(token) {
  async function request(method, path, body) {
    const init = { method, headers: { 'x-token': token }, cache: 'no-store' };
    if (body !== undefined) {
      init.headers['content-type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    let data = null;
    try {
      response = await fetch(path, init);
      const text = await response.text();
      if (text) {
        try {
          data = JSON.parse(text);
        } catch {
          data = null; // not JSON (should not happen); treated like an empty answer
        }
      }
    } catch (err) {
      throw new OfflineError(err);
    }
    if (!response.ok) {
      const detail = data && typeof data.detail === 'string' ? data.detail : response.statusText;
      throw new ApiError(response.status, detail, data);
    }
    return data;
  }

  return {
    get: (path) => request('GET', path),
    // POST always sends a JSON body; "{}" when there is nothing to say.
    post: (path, body = {}) => request('POST', path, body),
    // The address of a file's audio stream with the token in its query: an audio element sends no
    // header of ours, and the program accepts the token there on that path only.
    withToken: (path) => `${path}${path.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`,
  };
}
