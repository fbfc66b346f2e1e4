// The Windows Credential Manager back end: a domain-password credential of the current user,
// through CredWriteW. Built on Windows only.
#include "platform/credential_store.h"

#include <wincred.h>
#include <windows.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr const wchar_t* kUser = L"halvex-agent";

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("text is not UTF-8");
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

}  // namespace

void store_device_token(const DeviceTokenItem& item, common::logging::Logger& log) noexcept {
  try {
    std::wstring target = widen(item.credential_target);
    std::wstring user = kUser;
    // The password travels as its bytes; CredWriteW keeps the blob as given.
    std::vector<BYTE> secret(item.token.begin(), item.token.end());

    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_DOMAIN_PASSWORD;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = secret.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;

    // CredWriteW replaces a credential of the same target name and type.
    if (CredWriteW(&credential, 0)) {
      log.info("Token stored in Windows Credential Manager");
    } else {
      log.warning(
          "Failed to store token in Credential Manager (rc=%d). Token saved in .env file only.",
          static_cast<int>(GetLastError()));
    }
    SecureZeroMemory(secret.data(), secret.size());
  } catch (const std::exception& e) {
    log.warning("Credential Manager unavailable: %s. Token saved in .env file only.", e.what());
  } catch (...) {
    log.warning("Credential Manager unavailable: %s. Token saved in .env file only.",
                "unknown failure");
  }
}

}  // namespace platform
