// The receive path of media datagrams (decrypt, parse, reassemble) against bare
// ChaCha20-Poly1305 decryption of the same 1200-byte datagrams. The path should keep at least
// 95 % of the bare decryption's throughput; "PathOverBare" gives that share from passes of the
// two taken in turn.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "net/src/lib/frame_assembler.h"
#include "net/src/secure/media.h"
#include "net/src/secure/media_sealing.h"

namespace {

constexpr int kFrames = 64;
constexpr uint32_t kFragmentsPerFrame = 40;  // about a P-frame of 1080p video at a good bit rate

struct Stream {
  std::vector<uint8_t> key;
  std::vector<std::vector<uint8_t>> datagrams;
  size_t bytes = 0;
};

// Every datagram is exactly 1200 bytes: frames are whole multiples of the fragment payload.
const Stream& stream() {
  static const Stream s = [] {
    Stream s;
    s.key.resize(net::kMediaKeySize);
    for (size_t i = 0; i < s.key.size(); ++i) s.key[i] = static_cast<uint8_t>(i * 11 + 3);
    std::vector<uint8_t> frame(kFragmentsPerFrame * net::FRAGMENT_PAYLOAD);
    for (int id = 0; id < kFrames; ++id) {
      for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + id);
      net::MediaHeader header;
      header.session = 0x5EED5EED5EED5EED;
      header.frame_id = static_cast<uint32_t>(id);
      header.timestamp_us = static_cast<uint64_t>(id) * 33333;
      header.keyframe = id == 0;
      auto sealed = net::seal_frame(s.key, header, frame).value();
      for (auto& datagram : sealed) {
        s.bytes += datagram.size();
        s.datagrams.push_back(std::move(datagram));
      }
    }
    return s;
  }();
  return s;
}

// One pass of bare decryption over every datagram; the datagrams that failed.
size_t bare_pass(const Stream& s, EVP_CIPHER_CTX* ctx, std::vector<uint8_t>& out) {
  size_t failures = 0;
  for (const auto& d : s.datagrams) {
    uint8_t nonce[12];
    std::memcpy(nonce, d.data() + 8, 6);
    std::memcpy(nonce + 6, d.data() + 16, 6);
    const int text = static_cast<int>(d.size() - 56);
    int len = 0;
    EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &len, d.data(), 40);
    EVP_DecryptUpdate(ctx, out.data(), &len, d.data() + 40, text);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(d.data() + 40 + text));
    failures += EVP_DecryptFinal_ex(ctx, out.data() + text, &len) != 1;
    benchmark::DoNotOptimize(out.data());
  }
  return failures;
}

// One pass of the receive path over every datagram; the frames it completed.
size_t path_pass(const Stream& s, net::MediaDecryptor& decryptor, std::vector<uint8_t>& buffer, base::TimePoint& now) {
  // A fresh assembler per pass: the same frame ids come round again.
  net::FrameAssembler assembler;
  size_t frames = 0;
  for (const auto& d : s.datagrams) {
    now += std::chrono::microseconds(20);
    auto plain = decryptor.decrypt(d, buffer);
    if (!plain) continue;
    auto fragment = net::parse_media_header(*plain);
    if (!fragment) continue;
    auto frame = assembler.push(fragment->header, fragment->payload, now);
    if (frame) {
      ++frames;
      benchmark::DoNotOptimize(frame->data.data());
    }
  }
  return frames;
}

EVP_CIPHER_CTX* bare_context(const Stream& s) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, EVP_chacha20_poly1305(), s.key.data(), nullptr, nullptr);
  return ctx;
}

void BareDecrypt(benchmark::State& state) {
  const Stream& s = stream();
  EVP_CIPHER_CTX* ctx = bare_context(s);
  std::vector<uint8_t> out(1200);
  size_t failures = 0;
  for (auto _ : state) failures += bare_pass(s, ctx, out);
  EVP_CIPHER_CTX_free(ctx);
  if (failures != 0) state.SkipWithError("authentication failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BareDecrypt)->Unit(benchmark::kMicrosecond);

void MediaPath(benchmark::State& state) {
  const Stream& s = stream();
  auto decryptor = net::MediaDecryptor::create(s.key).value();
  std::vector<uint8_t> buffer(1201);
  base::TimePoint now{};
  size_t frames = 0;
  for (auto _ : state) frames += path_pass(s, decryptor, buffer, now);
  if (frames != static_cast<size_t>(state.iterations()) * kFrames) state.SkipWithError("frames lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(MediaPath)->Unit(benchmark::kMicrosecond);

// Both passes in turn, each timed on its own, the order swapped every time: a machine whose
// speed drifts (other work, a virtual machine's neighbours) slows both alike. "ratio" is the
// path's throughput over bare decryption's.
void PathOverBare(benchmark::State& state) {
  using Steady = std::chrono::steady_clock;
  const Stream& s = stream();
  EVP_CIPHER_CTX* ctx = bare_context(s);
  std::vector<uint8_t> out(1200);
  auto decryptor = net::MediaDecryptor::create(s.key).value();
  std::vector<uint8_t> buffer(1201);
  base::TimePoint now{};
  Steady::duration bare{}, path{};
  size_t failures = 0, frames = 0;
  bool bare_first = true;
  for (auto _ : state) {
    for (int half = 0; half < 2; ++half) {
      const auto start = Steady::now();
      if ((half == 0) == bare_first) {
        failures += bare_pass(s, ctx, out);
        bare += Steady::now() - start;
      } else {
        frames += path_pass(s, decryptor, buffer, now);
        path += Steady::now() - start;
      }
    }
    bare_first = !bare_first;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (failures != 0) state.SkipWithError("authentication failed");
  if (frames != static_cast<size_t>(state.iterations()) * kFrames) state.SkipWithError("frames lost");
  state.counters["ratio"] = path.count() > 0 ? std::chrono::duration<double>(bare) / path : 0;
}
BENCHMARK(PathOverBare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
