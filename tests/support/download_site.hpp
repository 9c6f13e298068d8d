// The stand-in download site of the speech model parts
// (tests/fakes/download_site.js) and the test model sets it serves: small
// files cut into parts, each part really gzipped, with a manifest whose
// digests are those of the bytes written.
#pragma once

#include <zlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "support/download_site_fake.hpp"
#include "speech_kit/models.hpp"
#include "support/test_support.hpp"

namespace ax::test {

inline std::string gzip_bytes(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Bytes that do not compress much, so parts have a few kilobytes.
inline std::string noisy_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

struct TestFile {
  std::string path;
  std::string content;
  std::size_t part_size;  // unpacked bytes per part
  std::optional<std::string> served_from;  // the parts' site folder, when not the set's own
};

// Builds the manifest of `set` and, when `site_root` is given, writes its
// stored parts to site_root/<site folder>/<part name>. Parts are named
// "<file index>-<part index>.gz".
inline speech::Manifest build_test_set(const std::string& set, const std::vector<TestFile>& files,
                                       const std::filesystem::path& site_root) {
  speech::Manifest m;
  m.set = set;
  m.created = "2026-12-01T00:00:00Z";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TestFile& f = files[i];
    speech::SetFile file{f.path, f.content.size(), sha256_hex(f.content), {}};
    std::size_t index = 0;
    for (std::size_t offset = 0; offset < f.content.size() || (offset == 0 && f.content.empty());
         offset += f.part_size, ++index) {
      std::string slice = f.content.substr(offset, f.part_size);
      std::string packed = gzip_bytes(slice);
      char name[32];
      std::snprintf(name, sizeof name, "%02zu-%02zu.gz", i, index);
      speech::Part part{name, offset, slice.size(), sha256_hex(slice), packed.size(), sha256_hex(packed), f.served_from};
      std::filesystem::path place = site_root / f.served_from.value_or(set) / name;
      std::filesystem::create_directories(place.parent_path());
      write_text(place, packed);
      m.packed += packed.size();
      file.parts.push_back(std::move(part));
      if (f.content.empty()) break;
    }
    m.size += file.size;
    m.files.push_back(std::move(file));
  }
  m.licenses.push_back({"model", "Test model", "MIT", "local"});
  return m;
}

// The manifest's JSON text (the form the manifest reader takes).
inline std::string manifest_text(const speech::Manifest& m) {
  Json files = Json::array();
  for (const auto& f : m.files) {
    Json parts = Json::array();
    for (const auto& p : f.parts) {
      Json part = {{"name", p.name}, {"offset", p.offset}, {"size", p.size}, {"sha256", p.sha256},
                   {"packed", p.packed}, {"packed_sha256", p.packed_sha256}};
      if (p.set) part["set"] = *p.set;
      parts.push_back(part);
    }
    files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}, {"parts", parts}});
  }
  Json licenses = Json::array();
  for (const auto& l : m.licenses)
    licenses.push_back({{"covers", l.covers}, {"model", l.model}, {"license", l.license}, {"source", l.source}});
  return dump_compact(Json{{"set", m.set}, {"created", m.created}, {"size", m.size}, {"packed", m.packed},
                           {"files", files}, {"licenses", licenses}});
}

}  // namespace ax::test
