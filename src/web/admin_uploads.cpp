// The certificate and firmware uploads and the flash. An upload is checked before it replaces
// anything: a bad certificate keeps the old one, an image is flashed only as it was checked.
#include <civetweb.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"
#include "web/admin.h"
#include "web/web_internal.h"

namespace {

constexpr long long kCertificateMaxBytes = 64 * 1024;
constexpr long long kFirmwareMaxBytes = 32LL * 1024 * 1024;
constexpr std::size_t kToolLineMaxChars = 254;

std::mutex g_image_mutex;  // guards g_checked_image_md5
// Checksum of the image the last upload checked; empty when none passed.
std::string g_checked_image_md5;

// Where one upload's file part goes; the first file part only.
struct upload_target {
  std::string path;
  bool stored = false;
  long long size = 0;
};

int on_field_found(const char*, const char* filename, char* path, std::size_t path_len,
                   void* user_data) {
  auto* target = static_cast<upload_target*>(user_data);
  if (!filename || !*filename || target->stored || target->path.size() >= path_len)
    return MG_FORM_FIELD_STORAGE_SKIP;
  // The library rewrites the file in place: created here first, so it is never readable by others.
  const int fd = open(target->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return MG_FORM_FIELD_STORAGE_SKIP;
  fchmod(fd, 0600);
  close(fd);
  std::snprintf(path, path_len, "%s", target->path.c_str());
  return MG_FORM_FIELD_STORAGE_STORE;
}

int on_field_stored(const char*, long long size, void* user_data) {
  auto* target = static_cast<upload_target*>(user_data);
  target->stored = true;
  target->size = size;
  return MG_FORM_FIELD_HANDLE_NEXT;
}

// Stores the request's first file part at `path`. False, with nothing left at `path`, when the
// body is missing, larger than `max_bytes` or cut short.
bool store_upload(const web_request& req, const std::string& path, long long max_bytes) {
  if (req.info->content_length < 0 || req.info->content_length > max_bytes + 4096) return false;
  upload_target target{path};
  mg_form_data_handler handler{};
  handler.field_found = on_field_found;
  handler.field_store = on_field_stored;
  handler.user_data = &target;
  const int fields = mg_handle_form_request(req.conn, &handler);
  if (fields < 0 || !target.stored || target.size > max_bytes) {
    unlink(path.c_str());
    return false;
  }
  return true;
}

// The session cookie, and the token as the query's `sessauth` as the setters take it: a page of
// another site can make the browser send the cookie, but it cannot know the token.
bool upload_session_valid(const web_request& req) {
  const char* header = mg_get_header(req.conn, "Cookie");
  char token[kAdminTokenSize] = {};
  return header && mg_get_cookie(header, "sessauth", token, sizeof token) >= 0 &&
         admin_token_matches(token) &&
         admin_token_matches(get_query_var(req.info, "sessauth", kAdminTokenSize));
}

std::string file_md5(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  char buffer[65536];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0)
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(file.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += strfmt("%02x", digest[i]);
  return hex;
}

// A private key in PKCS#8 form and a certificate that belongs to it, as the TLS port loads them.
bool certificate_file_valid(const std::string& path) {
  const auto text = read_file(path);
  if (!text) return false;
  for (const char* marker : {"BEGIN PRIVATE KEY", "END PRIVATE KEY", "BEGIN CERTIFICATE",
                             "END CERTIFICATE"})
    if (text->find(marker) == std::string::npos) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")), EVP_PKEY_free);
  if (!key || BIO_reset(bio.get()) != 1) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  return cert && X509_check_private_key(cert.get(), key.get()) == 1;
}

}  // namespace

std::function<void()> g_admin_restart = [] { std::_Exit(0); };

void admin_upload_firmware(const web_request& req) {
  if (!upload_session_valid(req)) return send_admin_text(req.conn, kNotAuthorized);
  {
    std::lock_guard lock(g_image_mutex);
    g_checked_image_md5.clear();
  }
  const std::string& image = g_admin_files.firmware_image;
  unlink(image.c_str());  // a new upload replaces the old image, also when it fails
  const std::string part = image + ".part";
  if (!store_upload(req, part, kFirmwareMaxBytes) || rename(part.c_str(), image.c_str()) != 0) {
    unlink(part.c_str());
    return send_admin_text(req.conn, "Firmware image missing, cut short or too large");
  }
  const auto line = command_first_line("/sbin/sysupgrade -T " + shell_quote(image), kToolLineMaxChars);
  if (!line) return send_admin_text(req.conn, "Unavailable to check firmware image");
  if (!line->empty() && line->find("metadata") == std::string::npos)
    return send_admin_text(req.conn, *line);
  const std::string md5 = file_md5(image);
  if (md5.empty()) return send_admin_text(req.conn, "Unavailable to check firmware image");
  {
    std::lock_guard lock(g_image_mutex);
    g_checked_image_md5 = md5;
  }
  send_admin_text(req.conn, "Ok," + md5);
}

void admin_do_flash(const web_request& req) {
  const std::string keep = get_query_var(req.info, "keep_settings", 2);
  const std::string& image = g_admin_files.firmware_image;
  std::string checked;
  {
    std::lock_guard lock(g_image_mutex);
    checked = g_checked_image_md5;
  }
  // Only the image the upload checked, unchanged since.
  if (checked.empty() || file_md5(image) != checked) return send_admin_text(req.conn, "Error");
  const std::string command = std::string("/sbin/sysupgrade ") +
                              (std::atoi(keep.c_str()) == 0 ? "-n -q " : "-q ") + shell_quote(image);
  const auto line = command_first_line(command, kToolLineMaxChars);
  if (!line) return send_admin_text(req.conn, "Unavailable flash firmware");
  send_admin_text(req.conn, line->find("Invalid image type") != std::string::npos ? "Error" : "Ok");
}

void admin_upload_certificate(const web_request& req) {
  if (!upload_session_valid(req)) return send_admin_text(req.conn, kNotAuthorized);
  const std::string& temp = g_admin_files.certificate_upload;
  if (!store_upload(req, temp, kCertificateMaxBytes))
    return send_admin_text(req.conn, "Unavailable to check pem cert");
  if (!certificate_file_valid(temp)) {
    unlink(temp.c_str());
    return send_admin_text(req.conn, "Not valid pem file");
  }
  // One rename replaces the old file; if it fails, the old one is still in place.
  const int renamed = rename(temp.c_str(), g_admin_files.certificate.c_str());
  log_msg(kLogInfo, kTagInfo, 0, 0, "rename %s to %s : %d", temp.c_str(),
          g_admin_files.certificate.c_str(), renamed);
  if (renamed != 0) {
    unlink(temp.c_str());
    return send_admin_text(req.conn, "Something wrong, plz again upload pem file!!!");
  }
  send_admin_text(req.conn, "Ok");
  log_msg(kLogError, kTagInfo, 0, 0, "uploadssl");
  // The supervisor starts the daemon again, and the TLS port loads the new file.
  g_admin_restart();
}
