/*
 * Wraps an OpenSSL EVP digest context set up for MD5. The constructor initialises it, update feeds
 * bytes, and hex_digest finalises it and spells the result in lower-case hex. md5_hex hashes one
 * string; md5_of_file reads a descriptor to its end in 128 KiB pieces, retrying reads interrupted
 * by signals.
 */
#include "service/md5.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "base/fd.h"

namespace orrenta {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    // A context that cannot be made or initialised throws here, so the other methods never meet a
    // missing context.
    if (ctx_ == nullptr ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 is not available");
    }
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5::update(const void* data, size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Md5::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes two digits, high nibble first: 0x3c gives "3c", so 16 bytes give 32
        // characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

std::string md5_hex(const std::string& data) {
    Md5 md5;
    md5.update(data.data(), data.size());
    return md5.hex_digest();
}

std::string md5_of_file(int fd, const std::string& name) {
    Md5 md5;
    // Large reads: a game's files are hashed by the thousand, and each read is a system call.
    thread_local std::vector<char> piece(128 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text("read " + name));
        }
        if (n == 0) break;
        md5.update(piece.data(), static_cast<size_t>(n));
    }
    return md5.hex_digest();
}

}  // namespace orrenta
