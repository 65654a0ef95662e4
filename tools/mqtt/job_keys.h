// The Ed25519 keys that sign and check cloud jobs, through OpenSSL's
// libcrypto (no cryptography of our own). A key file is PEM with its key
// id on a line of its own before the block:
//
//   Key-Id: chain-2027a
//   -----BEGIN PRIVATE KEY-----        (or PUBLIC KEY, in FILE.pub)
//   ...
//   -----END PRIVATE KEY-----
//
// Text before the block is what PEM calls explanatory text, so any PEM
// reader takes the file as it is.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace orvan::cloud {

// A key file's parts: the id its Key-Id line gives ("" without one) and
// the PEM block. False with *ERROR when there is no single block, or the
// Key-Id line is not a valid id.
bool SplitKeyFile(std::string_view text, std::string* kid, std::string* pem, std::string* error);

// 1 to 64 letters, digits, '-', '_', '.': the same as a shop's name.
bool ValidKeyId(std::string_view kid);

class SigningKey {
 public:
  // Reads a private key file. KID_GIVEN, when not empty, names the key
  // (--sign-key-id); it must agree with the file's Key-Id when that has one.
  // Refuses a file that others may read or change, a PEM that is not an
  // unencrypted Ed25519 private key, and a key without an id.
  static std::unique_ptr<SigningKey> Load(const std::string& path, const std::string& kid_given, std::string* error);
  // From PEM text (the tests' fixed key); the id as given.
  static std::unique_ptr<SigningKey> FromPem(std::string_view pem, const std::string& kid, std::string* error);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& kid() const { return kid_; }
  // The 64-byte signature of DATA (Ed25519 is deterministic: the same
  // bytes and key give the same signature).
  std::string Sign(std::string_view data) const;
  // The public half as a key file's PEM block.
  std::string PublicPem() const;

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl, std::string kid);
  std::unique_ptr<Impl> impl_;
  std::string kid_;
};

struct SignedFields;
// The v2 message for FIELDS, signed by KEY (FIELDS.kid is set to its id).
std::string SignedJobJson(const SigningKey& key, SignedFields fields);

// The public keys an agent takes signatures from, by key id.
class TrustedKeys {
 public:
  TrustedKeys();
  ~TrustedKeys();
  TrustedKeys(const TrustedKeys&) = delete;
  TrustedKeys& operator=(const TrustedKeys&) = delete;

  // Reads a public key file (its Key-Id line names it). Refuses a file
  // that others may change, a PEM that is not an Ed25519 public key, a key
  // without an id, and an id already taken by another key.
  bool AddFile(const std::string& path, std::string* error);
  bool AddPem(std::string_view pem, const std::string& kid, std::string* error);

  bool empty() const;
  std::size_t size() const;
  bool Has(std::string_view kid) const;
  // True when KID is trusted and SIGNATURE is its signature of DATA.
  bool Verify(std::string_view kid, std::string_view data, std::string_view signature) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new key pair: the private key file's text and the public one's, both
// with KID (empty: "ed25519-" and the first 8 bytes of the SHA-256 of the
// raw public key, in hex). False with *ERROR.
bool GenerateKeyPair(std::string kid, std::string* private_file, std::string* public_file, std::string* used_kid,
                     std::string* error);

// keygen: writes PATH (mode 0600, never over an existing file) and
// PATH.pub. False with *ERROR.
bool WriteKeyPair(const std::string& path, const std::string& kid, std::string* used_kid, std::string* error);

// ---- the one platform difference: who else may reach a key file
// (key_file_posix.cpp, key_file_win.cpp)

// False with *WHY when PATH may be read (READ) or changed by other users
// than its owner. Windows: only that it exists; the rights of a file an
// administrator made under %ProgramData% keep other users from changing it.
bool KeyFilePrivate(const std::string& path, bool read, std::string* why);
// Creates PATH for the owner alone (0600), failing when it exists.
bool WriteNewPrivateFile(const std::string& path, const std::string& content, std::string* why);
// Opens PATH (UTF-8) to read its bytes; null when it cannot.
std::FILE* OpenKeyFile(const std::string& path);
// A key file's text (at most 64 KiB: anything longer is not one).
bool ReadKeyFile(const std::string& path, std::string* content);

}  // namespace orvan::cloud
