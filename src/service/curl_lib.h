// libcurl, loaded the first time the program needs it rather than at start.
//
// Linking libcurl makes the dynamic loader map and relocate some 35 shared
// libraries (TLS, Kerberos, LDAP, SSH, IDN, ...) at every start: about 5 ms
// of CPU, which `version`, `help` and `ETag` would pay without ever touching
// the network. Loaded here with dlopen, the library costs only the commands
// that talk to the service.
//
// Only the HTTP layer and the URL parser of the signing code call libcurl;
// they do so through the function table below, never by name.
//
// Thread safety: CurlLibrary() may be called from any thread; the first call
// loads the library and runs curl_global_init exactly once (callers wait for
// it), after which the table is immutable. libcurl 7.84 and later make
// curl_global_init itself thread-safe; main still calls HttpGlobalInit before
// starting a command that talks to the service, so the set-up runs on the
// main thread before any other thread exists.
#pragma once

#include <curl/curl.h>

#include <string>

namespace ostrel {

struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The loaded and initialised library, or nullptr when it could not be
// loaded (not installed, or too old to have one of the functions above);
// then *error, when given, says why ("cannot load libcurl: ...").
const CurlLib* CurlLibrary(std::string* error = nullptr);

}  // namespace ostrel
