// MD5 digests (OpenSSL EVP), as 32 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>

namespace orrenta {

class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const void* data, size_t size);
    // The digest of everything fed so far; the object is spent afterwards.
    std::string hex_digest();

  private:
    void* ctx_;  // EVP_MD_CTX
};

std::string md5_hex(const std::string& data);

// The MD5 of the rest of the open file `fd`, read in large pieces; `name` appears in the
// std::runtime_error thrown when it cannot be read.
std::string md5_of_file(int fd, const std::string& name);

}  // namespace orrenta
