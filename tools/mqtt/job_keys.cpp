#include "job_keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

#include "cloud_protocol.h"
#include "job_signature.h"

namespace orvan::cloud {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// No passphrase is ever asked for: an encrypted key cannot serve a
// service that starts unattended.
int NoPassword(char*, int, int, void*) { return -1; }

std::string Trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 && data ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string RawPublic(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &n) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(raw), n);
}

std::string PublicPemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return std::string();
  return BioText(bio.get());
}

}  // namespace

bool ValidKeyId(std::string_view kid) { return ValidName(kid); }

bool SplitKeyFile(std::string_view text, std::string* kid, std::string* pem, std::string* error) {
  const std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) {
    *error = "no PEM block (-----BEGIN ...)";
    return false;
  }
  if (text.find("-----BEGIN ", begin + 1) != std::string_view::npos) {
    *error = "more than one PEM block";
    return false;
  }
  kid->clear();
  std::string_view head = text.substr(0, begin);
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    const std::string line = Trim(head.substr(0, nl));
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (line.rfind("Key-Id:", 0) != 0) continue;
    if (!kid->empty()) {
      *error = "more than one Key-Id line";
      return false;
    }
    *kid = Trim(line.substr(7));
    if (!ValidKeyId(*kid)) {
      *error = "the Key-Id is 1 to 64 letters, digits, '-', '_' or '.', not \"" + *kid + "\"";
      return false;
    }
  }
  *pem = std::string(text.substr(begin));
  return true;
}

// ---- signing

struct SigningKey::Impl {
  Pkey key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl, std::string kid) : impl_(std::move(impl)), kid_(std::move(kid)) {}
SigningKey::~SigningKey() = default;

std::unique_ptr<SigningKey> SigningKey::FromPem(std::string_view pem, const std::string& kid, std::string* error) {
  if (!ValidKeyId(kid)) {
    *error = "a key id is 1 to 64 letters, digits, '-', '_' or '.', not \"" + kid + "\"";
    return nullptr;
  }
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
  if (!key) {
    *error = "not a PEM private key (an unencrypted PKCS#8 \"PRIVATE KEY\" block, as keygen writes)";
    return nullptr;
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    *error = "the key is not an Ed25519 key";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return std::unique_ptr<SigningKey>(new SigningKey(std::move(impl), kid));
}

std::unique_ptr<SigningKey> SigningKey::Load(const std::string& path, const std::string& kid_given,
                                             std::string* error) {
  std::string why;
  if (!KeyFilePrivate(path, true, &why)) {
    *error = path + ": " + why;
    return nullptr;
  }
  std::string text, kid, pem;
  if (!ReadKeyFile(path, &text)) {
    *error = path + ": cannot read the signing key";
    return nullptr;
  }
  if (!SplitKeyFile(text, &kid, &pem, &why)) {
    *error = path + ": " + why;
    return nullptr;
  }
  if (!kid_given.empty() && !kid.empty() && kid_given != kid) {
    *error = path + ": its Key-Id is " + kid + ", and --sign-key-id says " + kid_given;
    return nullptr;
  }
  if (!kid_given.empty()) kid = kid_given;
  if (kid.empty()) {
    *error = path + ": the key has no id: give --sign-key-id, or a \"Key-Id: NAME\" line before the PEM block";
    return nullptr;
  }
  std::unique_ptr<SigningKey> key = FromPem(pem, kid, &why);
  if (!key) *error = path + ": " + why;
  return key;
}

std::string SigningKey::Sign(std::string_view data) const {
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned char sig[kSignatureBytes];
  std::size_t n = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      n != kSignatureBytes)
    return std::string();
  return std::string(reinterpret_cast<const char*>(sig), n);
}

std::string SigningKey::PublicPem() const { return PublicPemOf(impl_->key.get()); }

std::string SignedJobJson(const SigningKey& key, SignedFields fields) {
  fields.kid = key.kid();
  return SignedMessageJson(fields, key.Sign(CanonicalBytes(fields)));
}

// ---- checking

struct TrustedKeys::Impl {
  std::map<std::string, Pkey, std::less<>> keys;
};

TrustedKeys::TrustedKeys() : impl_(std::make_unique<Impl>()) {}
TrustedKeys::~TrustedKeys() = default;

bool TrustedKeys::AddPem(std::string_view pem, const std::string& kid, std::string* error) {
  if (!ValidKeyId(kid)) {
    *error = "the key has no valid id: a \"Key-Id: NAME\" line before the PEM block";
    return false;
  }
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassword, nullptr) : nullptr);
  if (!key) {
    *error = "not a PEM public key (a \"PUBLIC KEY\" block, as keygen writes to FILE.pub)";
    return false;
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    *error = "the key is not an Ed25519 key";
    return false;
  }
  auto it = impl_->keys.find(kid);
  if (it != impl_->keys.end()) {
    // The same key twice (a config and the command line) is harmless; two
    // keys under one id would make the id mean nothing.
    if (RawPublic(it->second.get()) == RawPublic(key.get())) return true;
    *error = "another trusted key already has the id " + kid;
    return false;
  }
  impl_->keys.emplace(kid, std::move(key));
  return true;
}

bool TrustedKeys::AddFile(const std::string& path, std::string* error) {
  std::string why;
  if (!KeyFilePrivate(path, false, &why)) {
    *error = path + ": " + why;
    return false;
  }
  std::string text, kid, pem;
  if (!ReadKeyFile(path, &text)) {
    *error = path + ": cannot read the trusted key";
    return false;
  }
  if (!SplitKeyFile(text, &kid, &pem, &why) || !AddPem(pem, kid, &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

bool TrustedKeys::empty() const { return impl_->keys.empty(); }
std::size_t TrustedKeys::size() const { return impl_->keys.size(); }
bool TrustedKeys::Has(std::string_view kid) const { return impl_->keys.find(kid) != impl_->keys.end(); }

bool TrustedKeys::Verify(std::string_view kid, std::string_view data, std::string_view signature) const {
  const auto it = impl_->keys.find(kid);
  if (it == impl_->keys.end() || signature.size() != kSignatureBytes) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, it->second.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// ---- making keys

bool GenerateKeyPair(std::string kid, std::string* private_file, std::string* public_file, std::string* used_kid,
                     std::string* error) {
  EVP_PKEY* made = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &made) == 1;
  EVP_PKEY_CTX_free(ctx);
  Pkey key(made);
  if (!ok || !key) {
    *error = "the key pair could not be made";
    return false;
  }
  if (kid.empty()) kid = "ed25519-" + Sha256Hex(RawPublic(key.get())).substr(0, 16);
  if (!ValidKeyId(kid)) {
    *error = "a key id is 1 to 64 letters, digits, '-', '_' or '.', not \"" + kid + "\"";
    return false;
  }
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    *error = "the private key could not be written";
    return false;
  }
  const std::string header = "Key-Id: " + kid + "\n";
  *private_file = header + BioText(bio.get());
  *public_file = header + PublicPemOf(key.get());
  *used_kid = kid;
  return true;
}

bool ReadKeyFile(const std::string& path, std::string* content) {
  std::FILE* f = OpenKeyFile(path);
  if (!f) return false;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && out.size() < 65536) out.append(buffer, n);
  const bool ok = !std::ferror(f) && out.size() < 65536;
  std::fclose(f);
  if (ok) *content = std::move(out);
  return ok;
}

bool WriteKeyPair(const std::string& path, const std::string& kid, std::string* used_kid, std::string* error) {
  std::string private_file, public_file, why;
  if (!GenerateKeyPair(kid, &private_file, &public_file, used_kid, error)) return false;
  if (!WriteNewPrivateFile(path, private_file, &why)) {
    *error = path + ": " + why;
    return false;
  }
  const std::string pub = path + ".pub";
  std::FILE* f = std::fopen(pub.c_str(), "wb");
  const bool written = f && std::fwrite(public_file.data(), 1, public_file.size(), f) == public_file.size();
  const bool closed = f && std::fclose(f) == 0;
  if (!written || !closed) {
    *error = pub + ": cannot write the public key";
    return false;
  }
  return true;
}

}  // namespace orvan::cloud
