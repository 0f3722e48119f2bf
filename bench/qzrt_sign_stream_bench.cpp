// Signed-block throughput over a socket pair against plain AES-CBC of the same bytes, and the
// pieces a signed block is made of, so the ratio can be explained.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "qzrt/protected_streams.h"
#include "qzrt/security.h"
#include "qzrt/streams.h"

namespace {

// The modulus and exponent alone rebuild the half of a key pair that the other side holds, so the
// result serves for encrypting to k's owner and for opening what that owner signed.
std::unique_ptr<qzrt::CRsa> public_of(const qzrt::CRsa& k) {
    const std::string n = k.modulus_bytes(), e = k.exponent_bytes();
    return std::make_unique<qzrt::CRsa>(n.data(), static_cast<int>(n.size()), e.data(),
                                        static_cast<int>(e.size()));
}

// Members initialise in declaration order, so the two key pairs must stay above the public halves
// derived from them.
struct parties {
    qzrt::CRsa client{1024}, server{1024};
    std::unique_ptr<qzrt::CRsa> client_public = public_of(client);
    std::unique_ptr<qzrt::CRsa> server_public = public_of(server);
    static parties& get() {
        // Key generation runs once, on the first get(); the benchmarks call get() before their
        // loops, which keeps it out of the timings.
        static parties p;
        return p;
    }
};

// A fixed pattern, so equal sizes mean equal bytes in each benchmark; values wrap at 256, e.g.
// index 20 gives 260, stored as 4.
std::vector<std::uint8_t> body(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13);
    return b;
}

// One request body per iteration: signed, sent as packets, received and verified.
void BM_SignedBlockOverSocket(benchmark::State& state) {
    auto& k = parties::get();
    const auto data = body(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> got(data.size());
    int fds[2];
    // One thread plays both ends and reads only after writing everything, so a whole signed body
    // has to fit in the socket's buffer; a much larger Arg could block in the send with nobody
    // draining it.
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    for (auto _ : state) {
        qzrt::COutSockStreamBuf out(fds[0], 8192);
        // The sender holds the server's public key and its own private one; the reader below takes
        // the mirror pair, and the two must match.
        qzrt::COutSignStream sign(&out, k.server_public.get(), &k.client, 8192);
        sign.write(data.data(), data.size());
        // Pushes out what is still buffered, which the read below would otherwise wait for.
        sign.flush();
        qzrt::CInSockStreamBuf in(fds[1], 8192);
        qzrt::CInSignStream verify(&in, k.client_public.get(), &k.server);
        verify.read(got.data(), got.size());
        benchmark::DoNotOptimize(got.data());
    }
    close(fds[0]);
    close(fds[1]);
    // The body counts once although it is both sent and received, as in BM_RawAesCbc, so the two
    // rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SignedBlockOverSocket)->Arg(1024)->Arg(8000)->Arg(65536);

// The same bytes through AES-128-CBC, encrypted and decrypted, straight on the EVP interface.
void BM_RawAesCbc(benchmark::State& state) {
    const auto data = body(static_cast<std::size_t>(state.range(0)));
    // CBC padding adds 1 to 16 bytes, a full block when the size is already a multiple of 16: 8000
    // bytes become 8016.
    std::vector<std::uint8_t> enc(data.size() + 16), dec(data.size() + 16);
    const std::uint8_t key[16] = {1}, iv[16] = {};
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0, t = 0;
        // Each pass sets key and IV again, since the context carries chaining state over from the
        // previous one.
        EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key, iv);
        EVP_EncryptUpdate(c, enc.data(), &n, data.data(), static_cast<int>(data.size()));
        EVP_EncryptFinal_ex(c, enc.data() + n, &t);
        // For 8000 bytes the update yields 8000 and the final call 16; decryption needs the full
        // 8016 to find the padding.
        const int total = n + t;
        EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key, iv);
        EVP_DecryptUpdate(c, dec.data(), &n, enc.data(), total);
        EVP_DecryptFinal_ex(c, dec.data() + n, &t);
        benchmark::DoNotOptimize(dec.data());
    }
    EVP_CIPHER_CTX_free(c);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawAesCbc)->Arg(1024)->Arg(8000)->Arg(65536);

// The parts of one block.
void BM_Cost_RsaPublicEncrypt(benchmark::State& state) {
    auto& k = parties::get();
    std::uint8_t key[16] = {}, out[512];
    for (auto _ : state) benchmark::DoNotOptimize(k.server_public->encrypt(key, 16, out, 512));
}
BENCHMARK(BM_Cost_RsaPublicEncrypt);

void BM_Cost_RsaPrivateDecrypt(benchmark::State& state) {
    auto& k = parties::get();
    std::uint8_t key[16] = {}, enc[512], out[512];
    k.server_public->encrypt(key, 16, enc, 512);
    // 128 is the size of a 1024-bit RSA block, so it has to follow the key size set in parties.
    for (auto _ : state) benchmark::DoNotOptimize(k.server.decrypt(enc, 128, out, 512));
}
BENCHMARK(BM_Cost_RsaPrivateDecrypt);

// Signing is the private-key operation on a ready 16-byte digest; the hashing is timed apart in
// BM_Cost_Md5.
void BM_Cost_RsaSign(benchmark::State& state) {
    auto& k = parties::get();
    std::uint8_t digest[16] = {}, out[512];
    for (auto _ : state) benchmark::DoNotOptimize(k.client.encrypt(digest, 16, out, 512));
}
BENCHMARK(BM_Cost_RsaSign);

void BM_Cost_RsaOpenSignature(benchmark::State& state) {
    auto& k = parties::get();
    std::uint8_t digest[16] = {}, sig[512], out[512];
    // Signed once outside the loop, so only the public-key opening is timed.
    k.client.encrypt(digest, 16, sig, 512);
    for (auto _ : state) benchmark::DoNotOptimize(k.client_public->decrypt(sig, 128, out, 512));
}
BENCHMARK(BM_Cost_RsaOpenSignature);

void BM_Cost_Md5(benchmark::State& state) {
    const auto data = body(8000);
    std::uint8_t out[16];
    qzrt::CMd5 md5;
    for (auto _ : state)
        benchmark::DoNotOptimize(md5.digest(data.data(), static_cast<int>(data.size()), out, 16));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8000);
}
BENCHMARK(BM_Cost_Md5);

void BM_Cost_RandomKey(benchmark::State& state) {
    for (auto _ : state) {
        qzrt::RandomBytes key(16);
        benchmark::DoNotOptimize(key.data());
    }
}
BENCHMARK(BM_Cost_RandomKey);

}  // namespace

BENCHMARK_MAIN();
