// The real decoders of the three content codings, in-process: brotli's,
// zstd's and zlib's own libraries, set up as a browser sets them up (zstd
// refuses windows above 8 MiB). Each gives nothing for bytes that are not
// one whole, valid stream with nothing after it.
#pragma once

#include <brotli/decode.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Drivers/ContentCoding.hpp"

namespace qim::testing {

inline std::optional<std::string> DecodeBrotli(std::string_view coded) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  std::string out;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(coded.data());
  size_t available_in = coded.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t chunk[65536];
    uint8_t* next = chunk;
    size_t available_out = sizeof chunk;
    result = BrotliDecoderDecompressStream(state.get(), &available_in, &in, &available_out, &next,
                                           nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
  }
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

inline std::optional<std::string> DecodeZstd(std::string_view coded) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  // What browsers accept: windows up to 8 MiB.
  ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, 23);
  std::string out;
  ZSTD_inBuffer in{coded.data(), coded.size(), 0};
  size_t left = 1;
  while (in.pos < in.size || left != 0) {
    char chunk[65536];
    ZSTD_outBuffer buffer{chunk, sizeof chunk, 0};
    left = ZSTD_decompressStream(context.get(), &buffer, &in);
    if (ZSTD_isError(left)) return std::nullopt;
    out.append(chunk, buffer.pos);
    if (left != 0 && in.pos == in.size && buffer.pos < buffer.size) return std::nullopt;
  }
  return out;
}

// The window the frame asks for, as the library reads its header.
inline std::optional<uint64_t> ZstdLibraryWindow(std::string_view coded) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, coded.data(), coded.size()) != 0) return std::nullopt;
  return header.windowSize;
}

inline std::optional<std::string> DecodeGzip(std::string_view coded) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + 15) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream.avail_in = static_cast<uInt>(coded.size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    char chunk[65536];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  if (status != Z_STREAM_END || stream.avail_in != 0) return std::nullopt;
  return out;
}

inline std::optional<std::string> Decode(drivers::Coding coding, std::string_view coded) {
  switch (coding) {
    case drivers::Coding::kBrotli:
      return DecodeBrotli(coded);
    case drivers::Coding::kZstd:
      return DecodeZstd(coded);
    case drivers::Coding::kGzip:
      return DecodeGzip(coded);
    case drivers::Coding::kIdentity:
      break;
  }
  return std::string(coded);
}

}  // namespace qim::testing
