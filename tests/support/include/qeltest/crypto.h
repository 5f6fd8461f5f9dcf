// Key material made in tests: random bytes, RSA key pairs in PKCS #1 PEM, the QEL key wrapped
// with RSA-OAEP (SHA-256 for hash and mask) and credentials sealed with AES-GCM, as the suite's
// other services produce them; self-signed certificates and their keys for client TLS files.
#pragma once

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace qeltest {

inline std::string Random(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

inline std::shared_ptr<EVP_PKEY> GenerateRSA() {
  return std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free);
}

// PEM text of a key in PKCS #1 form ("RSA PRIVATE KEY" / "RSA PUBLIC KEY"); `selection` is
// EVP_PKEY_KEYPAIR or EVP_PKEY_PUBLIC_KEY.
inline std::string PKCS1PEM(const std::shared_ptr<EVP_PKEY>& key, int selection) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

inline std::string WrapOAEP(const std::shared_ptr<EVP_PKEY>& key, const std::string& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  size_t len = 0;
  auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  EVP_PKEY_encrypt(ctx, nullptr, &len, in, plain.size());
  std::string out(len, '\0');
  EXPECT_EQ(
      EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in, plain.size()),
      1);
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// AES-GCM sealing: ciphertext and tag, plus the 12-byte nonce returned separately.
inline std::string SealGCM(const std::string& key, const std::string& plain, std::string& nonce) {
  nonce = Random(12);
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_gcm()
                        : key.size() == 24 ? EVP_aes_192_gcm()
                                           : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  std::string out(plain.size() + 16, '\0');
  int n = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + n, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A self-signed certificate of `key`, as PEM.
inline std::string SelfSigned(const std::shared_ptr<EVP_PKEY>& key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qel-test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// The PEM text of a private key (PKCS #8, unencrypted).
inline std::string KeyPEM(const std::shared_ptr<EVP_PKEY>& key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace qeltest
