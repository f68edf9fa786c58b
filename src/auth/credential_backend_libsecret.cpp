/*
 * Stores, looks up and clears one credential through libsecret's blocking calls. Each method
 * passes the same schema and the entry's target and type, so all three address the same item. A
 * GError is turned into a CredentialFailure in one place, which also frees it and decides between
 * unreachable and failed. The class holds no state of its own.
 */
#include "auth/credential_backend_libsecret.h"

#include <libsecret/secret.h>

#include <string>

namespace qm::auth {
namespace {

// Items are matched on the schema's name (libsecret's `xdg:schema` attribute), `target` and `type`,
// so writing replaces the one item and reading finds it.
const SecretSchema* credential_schema() {
  // Built once on first use, which C++ makes thread-safe for a local static; the pointer stays
  // valid until the program ends, and callers must not free it.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSecretSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"type", SECRET_SCHEMA_ATTRIBUTE_INTEGER};
    // The null name marks the end of the attribute list for libsecret.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The bus could not be reached, or nothing on it answers for the Secret Service.
bool is_unreachable(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;  // connecting to (or talking over) the bus failed
  // With a display but no bus address GLib starts the bus through dbus-launch; that failing (the
  // program missing, as on a desktop without dbus-x11) means there is no bus.
  if (error->domain == G_SPAWN_ERROR) return true;
  // Errors from other domains, such as libsecret's own, count as a plain failure.
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    // Codes such as G_DBUS_ERROR_ACCESS_DENIED mean something on the bus did answer, so they are
    // not treated as unreachable.
    default:
      return false;
  }
}

// Takes ownership of `error` and frees it.
CredentialFailure failure_from(GError* error) {
  // Copied into a string because the message belongs to `error`, which is freed below.
  const std::string message = error->message != nullptr ? error->message : "";
  CredentialFailure failure = is_unreachable(error)
                                  ? CredentialFailure::unreachable("Secret Service unavailable: " + message)
                                  : CredentialFailure::failure("Secret Service error: " + message);
  g_error_free(error);
  return failure;
}

// The value travels through a variadic call, where nothing converts it, so it must already be the
// gint that an integer attribute is read as.
gint type_attribute(const CredentialEntry& entry) { return static_cast<gint>(entry.type); }

}  // namespace

std::expected<SecretBytes, CredentialFailure> SecretServiceBackend::read(const CredentialEntry& entry) {
  GError* error = nullptr;
  // The attributes are name and value pairs closed by a null; leaving it out would make libsecret
  // read arguments that are not there.
  SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "target",
                                                          entry.target.c_str(), "type", type_attribute(entry),
                                                          nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(failure_from(error));
  }
  // Null without an error is how libsecret says that no item matched, so the error has to be
  // tested first.
  if (value == nullptr) return std::unexpected(CredentialFailure::not_found());
  gsize length = 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
  // Copied by length, as a binary secret may contain zero bytes, and before the unref, since
  // `data` points into `value`.
  SecretBytes blob(data, data + length);
  secret_value_unref(value);
  return blob;
}

std::expected<void, CredentialFailure> SecretServiceBackend::write(const CredentialEntry& entry,
                                                                   std::span<const std::uint8_t> blob) {
  // libsecret copies the bytes here, so `blob` need not outlive the call.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(blob.data()),
                                        static_cast<gssize>(blob.size()), "application/octet-stream");
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, entry.comment.c_str(), value, nullptr, &error, "target",
      entry.target.c_str(), "type", type_attribute(entry), nullptr);
  // Dropped before the results are looked at, so each return path below has already released it.
  secret_value_unref(value);
  if (error != nullptr) return std::unexpected(failure_from(error));
  if (!stored) return std::unexpected(CredentialFailure::failure(std::string("Secret Service error: item not stored")));
  return {};
}

std::expected<void, CredentialFailure> SecretServiceBackend::remove(const CredentialEntry& entry) {
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &error, "target",
                                                      entry.target.c_str(), "type", type_attribute(entry), nullptr);
  if (error != nullptr) return std::unexpected(failure_from(error));
  // False without an error means that nothing matched.
  if (!removed) return std::unexpected(CredentialFailure::not_found());
  return {};
}

}  // namespace qm::auth
