// The registry of compression methods and the stream of method 0. Method 8 is zlib's raw deflate
// (zip/ZlibStreams.h).
#include <atomic>
#include <memory>

#include "rtl/Exceptions.h"
#include "zip/AZip.h"
#include "zip/ZipExtraction.h"
#include "zip/ZipFormat.h"
#include "zip/ZlibStreams.h"

namespace azip {

namespace {

std::unique_ptr<rtl::TStream> MakeStored(rtl::TStream& stream, TZipFile&, const TZipHeader&) {
  return std::make_unique<TStoredStream>(stream);
}

#ifndef AZIP_READ_ONLY  // (a read-only build has no registry, below)
#ifdef AZIP_WITHOUT_DEFLATE_ENCODER
// A build for programs that only read archives: writing deflated entries is refused, and none of
// zlib's compressor is linked in.
std::unique_ptr<rtl::TStream> MakeDeflater(rtl::TStream&, TZipFile&, const TZipHeader&) {
  throw EZipException(MethodNotRegisteredMessage(zcDeflate));
}
#else
std::unique_ptr<rtl::TStream> MakeDeflater(rtl::TStream& stream, TZipFile&, const TZipHeader&) {
  return std::make_unique<TRawDeflateStream>(stream);
}
#endif
#endif

// The local header's compressed size, when it gives one, keeps the reads near the entry's end.
std::unique_ptr<rtl::TStream> MakeInflater(rtl::TStream& stream, TZipFile&, const TZipHeader& header) {
  const bool sizeGiven = (header.Flag & zipformat::kFlagDataDescriptor) == 0;
  return std::make_unique<TRawInflateStream>(stream, sizeGiven ? header.CompressedSize : 0);
}

}  // namespace

std::unique_ptr<rtl::TStream> zipread::MakeDecoder(TZipCompression method, rtl::TStream& data, TZipFile& archive,
                                                  const TZipHeader& local) {
#ifdef AZIP_READ_ONLY
  switch (method) {
    case zcStored: return MakeStored(data, archive, local);
    case zcDeflate: return MakeInflater(data, archive, local);
    default: throw rtl::EListError(rtl::msg::kItemNotFound);
  }
#else
  return CompressionHandlers()[method].Value(data, archive, local);
#endif
}

// A program that only reads (AZIP_READ_ONLY, the launcher) registers no methods: it has no registry,
// whose std::map would be its only one.
#ifndef AZIP_READ_ONLY
const TCompressionHandler& TCompressionHandlers::operator[](TZipCompression method) const {
  const auto found = handlers_.find(method);
  if (found == handlers_.end()) throw rtl::EListError(rtl::msg::kItemNotFound);
  return found->second;
}

void TCompressionHandlers::AddOrSetValue(TZipCompression method, TCompressionHandler handler) {
  handlers_[method] = std::move(handler);
}

// Made on first use, from any thread, and never destroyed. Threads that come first at once each make
// one and the first to publish it wins, rather than a guarded static (whose guard is code of its own).
TCompressionHandlers& CompressionHandlers() {
  static constinit std::atomic<TCompressionHandlers*> handlers{nullptr};
  TCompressionHandlers* made = handlers.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  auto fresh = std::make_unique<TCompressionHandlers>();
  fresh->AddOrSetValue(zcStored, {MakeStored, MakeStored});
  fresh->AddOrSetValue(zcDeflate, {MakeDeflater, MakeInflater});
  if (handlers.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  return *made;
}

void TZipFile::RegisterCompressionHandler(TZipCompression Method, TStreamConstructor Compressor,
                                          TStreamConstructor Decompressor) {
  CompressionHandlers().AddOrSetValue(Method, {std::move(Compressor), std::move(Decompressor)});
}
#endif

TStoredStream::TStoredStream(rtl::TStream& stream) : FStream(stream), FPos(stream.Position()) {
  static_cast<void>(FPos);  // kept as the view's origin; nothing reads it
}

int64_t TStoredStream::GetSize() { return FStream.Size(); }
int64_t TStoredStream::Read(void* buffer, int64_t count) { return FStream.Read(buffer, count); }
int64_t TStoredStream::Write(const void* buffer, int64_t count) { return FStream.Write(buffer, count); }
int64_t TStoredStream::Seek(int64_t offset, rtl::TSeekOrigin origin) { return FStream.Seek(offset, origin); }

}  // namespace azip
