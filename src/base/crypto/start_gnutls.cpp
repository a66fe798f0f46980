/*
 * Starts GnuTLS once, on request, and stands between it and p11-kit. Each p11_kit_ function
 * defined here has the name and signature of p11-kit's own and hands its arguments to the real
 * one, which it looks up in the shared library on its first call. The outcome of loading that
 * library is kept for the whole run and shared by these functions. Where the real function cannot
 * be had, the caller gets a fallback value such as null, zero or an error code.
 */
#include <dlfcn.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pin.h>
#include <p11-kit/uri.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include <gnutls/gnutls.h>

#include "base/crypto/libraries.h"

extern "C" {
// Defines a function that GnuTLS looks for by its C name, hence the extern "C" around it.
GNUTLS_SKIP_GLOBAL_INIT
}

namespace kiv::crypto {

void start_gnutls() {
  // Initialised once, even when several threads arrive together. A failed status is kept too, so
  // later calls throw again without another try.
  static const int status = gnutls_global_init();
  if (status < 0) throw std::runtime_error(gnutls_strerror(status));
}

}  // namespace kiv::crypto

// GnuTLS calls p11-kit only for PKCS #11 tokens and stores, which kiv never asks it for. Debian
// ships p11-kit as a shared library alone, and linking it would load it, and libffi with it, into
// every run: so it is loaded on the first call that GnuTLS makes into it. These definitions stand
// in this file so that they are linked wherever GnuTLS is. Where the library cannot be loaded, each
// call fails as p11-kit's own would, and p11_kit_message says why.
namespace {

// Either `library` is set and `error` is empty, or `library` is null and `error` says why.
struct P11Kit {
  void* library = nullptr;
  std::string error;
};

// Tries to load the library once and remembers a failure as well. The handle is never closed, so
// function pointers taken from it stay valid until the process ends.
const P11Kit& p11_kit() {
  static const P11Kit loaded = [] {
    P11Kit kit;
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call.
    // RTLD_LOCAL keeps the library's symbols from being offered to libraries loaded afterwards.
    kit.library = ::dlopen("libp11-kit.so.0", RTLD_NOW | RTLD_LOCAL);
    // dlerror is read at once, before another dl call can replace its text, and copied into the
    // string.
    if (!kit.library) kit.error = std::string("cannot load p11-kit: ") + ::dlerror();
    return kit;
  }();
  return loaded;
}

// The library's own `ours`, found once; `failed` is what the call gives where it is missing.
template <auto ours, typename... Args>
auto forward(const char* name,
             std::type_identity_t<std::invoke_result_t<decltype(ours), Args...>> failed,
             Args... args) {
  // `ours` is a template argument, so each forwarded function has its own `real`. Looking it up
  // through the library's handle finds p11-kit's definition; a search of the whole program could
  // find ours under the same name, and the call would recurse for ever.
  static const auto real = [name] {
    void* const library = p11_kit().library;
    return library ? reinterpret_cast<decltype(ours)>(::dlsym(library, name)) : nullptr;
  }();
  // `real` is null both when the library did not load and when it lacks this symbol.
  return real ? real(args...) : failed;
}

// For functions that return nothing: where the real one is missing, the call does nothing.
template <auto ours, typename... Args>
void forward_void(const char* name, Args... args) {
  static const auto real = [name] {
    void* const library = p11_kit().library;
    return library ? reinterpret_cast<decltype(ours)>(::dlsym(library, name)) : nullptr;
  }();
  if (real) real(args...);
}

}  // namespace

extern "C" {

const char* p11_kit_message() {
  const P11Kit& kit = p11_kit();
  // Checked before forwarding, which would give a null here and lose the reason. The text belongs
  // to a static object, so the pointer stays valid.
  if (!kit.library) return kit.error.c_str();
  return forward<&p11_kit_message>("p11_kit_message", nullptr);
}

// Null is how p11-kit itself reports that no modules were loaded.
CK_FUNCTION_LIST** p11_kit_modules_load(const char* reserved, int flags) {
  return forward<&p11_kit_modules_load>("p11_kit_modules_load", nullptr, reserved, flags);
}

CK_FUNCTION_LIST* p11_kit_module_load(const char* module_path, int flags) {
  return forward<&p11_kit_module_load>("p11_kit_module_load", nullptr, module_path, flags);
}

CK_RV p11_kit_module_finalize(CK_FUNCTION_LIST* module) {
  // A PKCS #11 call reports success as CKR_OK, so the fallback has to be another code.
  return forward<&p11_kit_module_finalize>("p11_kit_module_finalize", CKR_GENERAL_ERROR, module);
}

void p11_kit_module_release(CK_FUNCTION_LIST* module) {
  forward_void<&p11_kit_module_release>("p11_kit_module_release", module);
}

// Zero means that no flag is set.
int p11_kit_module_get_flags(CK_FUNCTION_LIST* module) {
  return forward<&p11_kit_module_get_flags>("p11_kit_module_get_flags", 0, module);
}

char* p11_kit_module_get_name(CK_FUNCTION_LIST* module) {
  return forward<&p11_kit_module_get_name>("p11_kit_module_get_name", nullptr, module);
}

char* p11_kit_config_option(CK_FUNCTION_LIST* module, const char* option) {
  return forward<&p11_kit_config_option>("p11_kit_config_option", nullptr, module, option);
}

// Gives a readable text even without the library, so that a caller can print the result unchecked.
const char* p11_kit_strerror(CK_RV rv) {
  return forward<&p11_kit_strerror>("p11_kit_strerror", "p11-kit is not loaded", rv);
}

size_t p11_kit_space_strlen(const unsigned char* string, size_t max_length) {
  return forward<&p11_kit_space_strlen>("p11_kit_space_strlen", 0, string, max_length);
}

char* p11_kit_space_strdup(const unsigned char* string, size_t max_length) {
  return forward<&p11_kit_space_strdup>("p11_kit_space_strdup", nullptr, string, max_length);
}

P11KitPin* p11_kit_pin_new_for_string(const char* value) {
  return forward<&p11_kit_pin_new_for_string>("p11_kit_pin_new_for_string", nullptr, value);
}

// A null pin means that none was supplied.
P11KitPin* p11_kit_pin_request(const char* pin_source, P11KitUri* pin_uri,
                               const char* pin_description, P11KitPinFlags pin_flags) {
  return forward<&p11_kit_pin_request>("p11_kit_pin_request", nullptr, pin_source, pin_uri,
                                       pin_description, pin_flags);
}

// Has the signature of a p11_kit_pin_callback, so its address can itself be registered as one.
P11KitPin* p11_kit_pin_file_callback(const char* pin_source, P11KitUri* pin_uri,
                                     const char* pin_description, P11KitPinFlags pin_flags,
                                     void* callback_data) {
  return forward<&p11_kit_pin_file_callback>("p11_kit_pin_file_callback", nullptr, pin_source,
                                             pin_uri, pin_description, pin_flags, callback_data);
}

const unsigned char* p11_kit_pin_get_value(P11KitPin* pin, size_t* length) {
  return forward<&p11_kit_pin_get_value>("p11_kit_pin_get_value", nullptr, pin, length);
}

size_t p11_kit_pin_get_length(P11KitPin* pin) {
  return forward<&p11_kit_pin_get_length>("p11_kit_pin_get_length", 0, pin);
}

// Without the library the pin functions above give null, so there is no pin to release.
void p11_kit_pin_unref(P11KitPin* pin) {
  forward_void<&p11_kit_pin_unref>("p11_kit_pin_unref", pin);
}

int p11_kit_pin_register_callback(const char* pin_source, p11_kit_pin_callback callback,
                                  void* callback_data, p11_kit_pin_destroy_func callback_destroy) {
  // Negative tells the caller that the callback was not registered.
  return forward<&p11_kit_pin_register_callback>("p11_kit_pin_register_callback", -1, pin_source,
                                                 callback, callback_data, callback_destroy);
}

void p11_kit_pin_unregister_callback(const char* pin_source, p11_kit_pin_callback callback,
                                     void* callback_data) {
  forward_void<&p11_kit_pin_unregister_callback>("p11_kit_pin_unregister_callback", pin_source,
                                                 callback, callback_data);
}

// Null, as when memory runs out, so callers stop before they use the other URI functions.
P11KitUri* p11_kit_uri_new() { return forward<&p11_kit_uri_new>("p11_kit_uri_new", nullptr); }

void p11_kit_uri_free(P11KitUri* uri) { forward_void<&p11_kit_uri_free>("p11_kit_uri_free", uri); }

int p11_kit_uri_parse(const char* string, P11KitUriType uri_type, P11KitUri* uri) {
  // The URI functions that return a status use 0 for success, so the fallback must be one of their
  // error codes.
  return forward<&p11_kit_uri_parse>("p11_kit_uri_parse", P11_KIT_URI_NO_MEMORY, string, uri_type,
                                     uri);
}

int p11_kit_uri_format(P11KitUri* uri, P11KitUriType uri_type, char** string) {
  return forward<&p11_kit_uri_format>("p11_kit_uri_format", P11_KIT_URI_NO_MEMORY, uri, uri_type,
                                      string);
}

CK_ATTRIBUTE_PTR p11_kit_uri_get_attribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE attr_type) {
  return forward<&p11_kit_uri_get_attribute>("p11_kit_uri_get_attribute", nullptr, uri, attr_type);
}

CK_ATTRIBUTE_PTR p11_kit_uri_get_attributes(P11KitUri* uri, CK_ULONG* n_attrs) {
  // Set before forwarding, so that a caller who goes by the count finds no attributes when the
  // result is null. The real function sets it again. The count is optional, hence the check.
  if (n_attrs) *n_attrs = 0;
  return forward<&p11_kit_uri_get_attributes>("p11_kit_uri_get_attributes", nullptr, uri, n_attrs);
}

int p11_kit_uri_set_attribute(P11KitUri* uri, CK_ATTRIBUTE_PTR attr) {
  return forward<&p11_kit_uri_set_attribute>("p11_kit_uri_set_attribute", P11_KIT_URI_NO_MEMORY,
                                             uri, attr);
}

CK_INFO_PTR p11_kit_uri_get_module_info(P11KitUri* uri) {
  return forward<&p11_kit_uri_get_module_info>("p11_kit_uri_get_module_info", nullptr, uri);
}

CK_TOKEN_INFO_PTR p11_kit_uri_get_token_info(P11KitUri* uri) {
  return forward<&p11_kit_uri_get_token_info>("p11_kit_uri_get_token_info", nullptr, uri);
}

const char* p11_kit_uri_get_pin_source(const P11KitUri* uri) {
  return forward<&p11_kit_uri_get_pin_source>("p11_kit_uri_get_pin_source", nullptr, uri);
}

const char* p11_kit_uri_get_pin_value(const P11KitUri* uri) {
  return forward<&p11_kit_uri_get_pin_value>("p11_kit_uri_get_pin_value", nullptr, uri);
}

// Zero means no match, so without the library no module is ever selected by a URI. The token match
// below works the same way.
int p11_kit_uri_match_module_info(const P11KitUri* uri, const CK_INFO* info) {
  return forward<&p11_kit_uri_match_module_info>("p11_kit_uri_match_module_info", 0, uri, info);
}

int p11_kit_uri_match_token_info(const P11KitUri* uri, const CK_TOKEN_INFO* token_info) {
  return forward<&p11_kit_uri_match_token_info>("p11_kit_uri_match_token_info", 0, uri, token_info);
}

}  // extern "C"
