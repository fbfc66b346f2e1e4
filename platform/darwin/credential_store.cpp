// The macOS Keychain back end: a generic-password item in the user's default keychain, through
// the Security framework. Built on macOS only.
#include "platform/credential_store.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <exception>
#include <string>

namespace platform {
namespace {

// The fixed account name of the item; together with the caller's service name it picks out one
// keychain entry per service.
constexpr const char* kAccount = "device_token";

// Owns one Core Foundation reference.
template <typename T>
class CfRef {
 public:
  // Takes over a reference from a Create call, which the destructor releases once; a null
  // reference is held and never released.
  explicit CfRef(T ref = nullptr) : ref_(ref) {}
  ~CfRef() {
    if (ref_) CFRelease(ref_);
  }
  // Copying is deleted so two owners never release the same reference.
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  T get() const { return ref_; }

 private:
  T ref_;
};

// Builds from the view's bytes and length, so the text needs no terminating NUL; the caller owns
// the result, which is null when creation fails.
CFStringRef make_string(std::string_view text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// The query that names the agent's item: generic password, account and service.
CFMutableDictionaryRef make_query(CFStringRef service, CFStringRef account) {
  // The CFType callbacks make the dictionary retain its keys and values, and release them when the
  // dictionary goes.
  CFMutableDictionaryRef query = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  if (!query) return nullptr;
  CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query, kSecAttrService, service);
  CFDictionarySetValue(query, kSecAttrAccount, account);
  return query;
}

}  // namespace

// Each failure path ends in a warning, and the catch clauses keep exceptions from escaping a
// noexcept function.
void store_device_token(const DeviceTokenItem& item, common::logging::Logger& log) noexcept {
  try {
    CfRef<CFStringRef> service(make_string(item.keychain_service));
    CfRef<CFStringRef> account(make_string(kAccount));
    CfRef<CFDataRef> secret(CFDataCreate(kCFAllocatorDefault,
                                         reinterpret_cast<const UInt8*>(item.token.data()),
                                         static_cast<CFIndex>(item.token.size())));
    if (!service.get() || !account.get() || !secret.get()) {
      log.warning("Keychain storage unavailable: %s. Token saved in .env file only.",
                  "cannot allocate the item");
      return;
    }

    // An item left from an earlier enrolment goes first; a failed deletion (no such item
    // included) does not matter, the add below replaces what is left.
    CfRef<CFMutableDictionaryRef> query(make_query(service.get(), account.get()));
    if (!query.get()) {
      log.warning("Keychain storage unavailable: %s. Token saved in .env file only.",
                  "cannot allocate the query");
      return;
    }
    SecItemDelete(query.get());

    // The same dictionary, now also holding the secret, describes the item to add.
    CFDictionarySetValue(query.get(), kSecValueData, secret.get());
    OSStatus rc = SecItemAdd(query.get(), nullptr);
    // A duplicate means an item survived the delete; a fresh match query without data then takes
    // the secret through an update, and if either dictionary cannot be made, rc stays the
    // duplicate code and a warning follows.
    if (rc == errSecDuplicateItem) {
      CfRef<CFMutableDictionaryRef> match(make_query(service.get(), account.get()));
      CfRef<CFMutableDictionaryRef> update(
          CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                    &kCFTypeDictionaryValueCallBacks));
      if (match.get() && update.get()) {
        CFDictionarySetValue(update.get(), kSecValueData, secret.get());
        rc = SecItemUpdate(match.get(), update.get());
      }
    }
    if (rc == errSecSuccess) {
      log.info("Token stored in macOS Keychain");
    } else {
      log.warning("Failed to store token in macOS Keychain (rc=%d). Token saved in .env file only.",
                  static_cast<int>(rc));
    }
  } catch (const std::exception& e) {
    log.warning("Keychain storage unavailable: %s. Token saved in .env file only.", e.what());
  } catch (...) {
    log.warning("Keychain storage unavailable: %s. Token saved in .env file only.",
                "unknown failure");
  }
}

}  // namespace platform
