// The shape of the generated table of embedded interface files (interface_files.cpp, written
// at build time by embed_assets). Read it through assets.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace context::assets {

struct Entry {
  const char* key;  // "/" + the file's path in the interface build
  std::size_t key_size;
  const unsigned char* stream;  // one brotli stream; keys with the same bytes share it
  std::size_t stream_size;
  std::size_t size;  // the file's size once expanded
};

struct PageHashes {
  const char* page;           // an ".html" key
  const char* const* hashes;  // the policy sources of its inline scripts, in page order
  std::size_t count;
};

namespace generated {
extern const Entry kEntries[];  // sorted by key
extern const std::size_t kEntryCount;
extern const std::uint64_t kHashSeed;
extern const std::int32_t kSlots[];        // index into kEntries, or -1
extern const std::size_t kSlotCount;       // a power of two
extern const char* const kScriptHashes[];  // one per ".js" key, in key order
extern const std::size_t kScriptHashCount;
extern const PageHashes kPageHashes[];
extern const std::size_t kPageCount;
}  // namespace generated

}  // namespace context::assets
