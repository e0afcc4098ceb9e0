/*
 * Resolves libcurl's functions at run time into one table that callers share. CurlLibrary triggers
 * Load on first use; Load opens the library, fills the table through Bind and runs the global
 * set-up, stopping at the first step that fails. The outcome, good or bad, is kept for the life of
 * the process, so a failed load is not retried.
 */
#include "service/curl_lib.h"

#include <dlfcn.h>

#include <mutex>

namespace ostrel {
namespace {

// The ABI name of libcurl 7.16 and later (8.x included).
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  CurlLib lib{};
  bool ok = false;
  std::string error;
};

// F is deduced from the table field, so each symbol takes the type that libcurl's header declares
// for it. When the symbol is missing, *fn is left as it was.
template <typename F>
bool Bind(void* handle, const char* name, F* fn, std::string* error) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    *error = std::string("cannot load libcurl: ") + kSoname + " has no " + name;
    return false;
  }
  *fn = reinterpret_cast<F>(sym);
  return true;
}

Loaded Load() {
  Loaded l;
  // Never closed: handles and connections of the library live until exit.
  void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    l.error = std::string("cannot load libcurl: ") + (why != nullptr ? why : kSoname);
    return l;
  }
  CurlLib& c = l.lib;
  // The chain stops at the first missing symbol, so the error names that one and later fields stay
  // null.
  const bool bound =
      Bind(h, "curl_global_init", &c.global_init, &l.error) &&
      Bind(h, "curl_easy_init", &c.easy_init, &l.error) &&
      Bind(h, "curl_easy_cleanup", &c.easy_cleanup, &l.error) &&
      Bind(h, "curl_easy_reset", &c.easy_reset, &l.error) &&
      Bind(h, "curl_easy_setopt", &c.easy_setopt, &l.error) &&
      Bind(h, "curl_easy_perform", &c.easy_perform, &l.error) &&
      Bind(h, "curl_easy_getinfo", &c.easy_getinfo, &l.error) &&
      Bind(h, "curl_easy_strerror", &c.easy_strerror, &l.error) &&
      Bind(h, "curl_slist_append", &c.slist_append, &l.error) &&
      Bind(h, "curl_slist_free_all", &c.slist_free_all, &l.error) &&
      Bind(h, "curl_url", &c.url, &l.error) &&
      Bind(h, "curl_url_cleanup", &c.url_cleanup, &l.error) &&
      Bind(h, "curl_url_set", &c.url_set, &l.error) &&
      Bind(h, "curl_url_get", &c.url_get, &l.error) &&
      Bind(h, "curl_url_strerror", &c.url_strerror, &l.error) &&
      Bind(h, "curl_free", &c.free, &l.error);
  if (!bound) return l;
  // Must follow the binding: both the call and its failure text go through the table.
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.error = std::string("cannot initialise libcurl: ") + c.easy_strerror(rc);
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace

const CurlLib* CurlLibrary(std::string* error) {
  // A function-local static: initialised once, other callers wait for it.
  static const Loaded loaded = Load();
  if (!loaded.ok) {
    if (error != nullptr) *error = loaded.error;
    return nullptr;
  }
  return &loaded.lib;
}

}  // namespace ostrel
