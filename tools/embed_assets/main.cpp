// Build-time host tool: compresses the front end's build output into the program's asset table.
//
//   embed_assets DIST OUT_DIR
//
// Writes OUT_DIR/assets.bin (every file of DIST as one brotli stream, back to back) and
// OUT_DIR/asset_table.cpp (the table of paths and offsets, the blob linked with .incbin, and the
// script hashes the page's policy needs). Fails, writing nothing, when DIST is not one page with one
// inline script and one script module.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Carries the reason that main prints. It does not derive from std::exception, so main needs a
// catch clause of its own for it.
struct EmbedFailure {
  std::string reason;
};

// offset and size count compressed bytes within the blob, while plain_size is the length before
// compression. If the first two files pack to 100 and 40 bytes, their offsets are 0 and 100 and a
// third starts at 140.
struct StoredFile {
  std::string path;  // "/index.html"
  std::size_t offset = 0;
  std::size_t size = 0;
  std::size_t plain_size = 0;
};

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes as they are, which the script hashes depend on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EmbedFailure{"cannot read " + path.string()};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a temporary file beside the target and renames it over the target, so a build step never
// finds a half-written file under the final name.
void write_file(const fs::path& path, std::string_view bytes) {
  const fs::path temp = path.string() + ".tmp";
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out a write error such as a full disk. Left to the destructor, it would
    // go unnoticed.
    if (!out.flush()) throw EmbedFailure{"cannot write " + temp.string()};
  }
  fs::rename(temp, path);
}

// Each call yields a complete stream, so a file can be decoded from its offset and size alone.
// Maximum quality is slow, but the cost falls on the build only.
std::string brotli(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  // Goes in as the room available and comes back as the length used, to which the buffer is then
  // cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw EmbedFailure{"brotli compression failed"};
  }
  out.resize(size);
  return out;
}

// "'sha256-" + base64 of the digest + "'".
std::string csp_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // Base64 turns the 32 digest bytes into 4 * 11 = 44 characters, and EVP_EncodeBlock adds a
  // terminating zero, which makes 45.
  unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text)) + "'";
}

std::string hex_digest(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  // The bytes must be unsigned: a negative char would index before the start of the digit table.
  // The high half goes first, so 0xAF gives "af".
  for (unsigned char c : digest) {
    constexpr char kHex[] = "0123456789abcdef";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Changes bytes in place and never the length, so a position found in the lowered copy is valid in
// the original text too. The parsing below relies on this.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The value of attribute `name` in an opening tag, or nothing.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  // Names are searched in the lowered copy, but values are cut from the original tag, because file
  // paths are case-sensitive.
  const std::string low = lower(tag);
  for (std::size_t at = low.find(name); at != std::string::npos; at = low.find(name, at + 1)) {
    // Whitespace must come before the name, otherwise "src" would be found inside "data-src".
    if (at == 0 || !std::isspace(static_cast<unsigned char>(low[at - 1]))) continue;
    std::size_t i = at + name.size();
    while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) ++i;
    // A name right before ">" or "/" is an attribute without a value and gives an empty string,
    // which differs from nothing. A longer name such as "srcset" fails this test and the search
    // goes on.
    if (i >= low.size() || low[i] != '=') {
      if (i < low.size() && (low[i] == '>' || low[i] == '/' || std::isspace(static_cast<unsigned char>(low[i]))))
        return std::string();
      continue;
    }
    ++i;
    while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) ++i;
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      // The value ends at the same kind of quote that opened it, so the other kind may occur
      // inside.
      const std::size_t end = tag.find(tag[i], i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(tag.substr(i + 1, end - i - 1));
    }
    std::size_t end = i;
    while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end])) && tag[end] != '>') ++end;
    return std::string(tag.substr(i, end - i));
  }
  return std::nullopt;
}

struct PageScripts {
  std::string inline_text;  // between <script> and </script>
  std::string module_src;   // "/assets/index-….js"
};

// Splits the page's scripts by their src attribute. Those without one are inline; those with one
// count only if their type is "module", and other external scripts are ignored.
PageScripts page_scripts(std::string_view html) {
  const std::string low = lower(html);
  std::vector<std::string> inline_scripts;
  std::vector<std::string> modules;
  for (std::size_t at = low.find("<script"); at != std::string::npos; at = low.find("<script", at + 1)) {
    const std::size_t open_end = low.find('>', at);
    const std::size_t close = low.find("</script", open_end == std::string::npos ? at : open_end);
    if (open_end == std::string::npos || close == std::string::npos) {
      throw EmbedFailure{"/index.html has a script element without its end"};
    }
    const std::string_view tag = html.substr(at, open_end + 1 - at);
    if (auto src = attribute(tag, "src")) {
      if (lower(attribute(tag, "type").value_or("")) == "module") modules.push_back(*src);
    } else {
      // Takes the text exactly, line breaks included, since a browser hashes the same bytes to
      // check them against the policy.
      inline_scripts.emplace_back(html.substr(open_end + 1, close - open_end - 1));
    }
    // Continues behind this element, so the text "<script" inside a script's own code is not taken
    // for another element.
    at = close;
  }
  if (inline_scripts.size() != 1) {
    throw EmbedFailure{"/index.html must hold exactly one inline script (found " +
                       std::to_string(inline_scripts.size()) + ")"};
  }
  if (modules.size() != 1) {
    throw EmbedFailure{"/index.html must load exactly one script module (found " + std::to_string(modules.size()) +
                       ")"};
  }
  return {inline_scripts.front(), modules.front()};
}

// Puts a backslash before quotes and backslashes, so a"b becomes "a\"b". Other characters pass
// unchanged.
std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Examines the page and compresses everything in memory before the first write, so a rejected
// build leaves the previous output alone.
void embed(const fs::path& dist, const fs::path& out_dir) {
  if (!fs::is_regular_file(dist / "index.html")) throw EmbedFailure{dist.string() + " holds no index.html"};
  std::vector<std::string> paths;
  std::size_t js_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = "/";  // not "/" + string: g++ 12 warns falsely (-Wrestrict) at -O3
    rel += fs::relative(entry.path(), dist).generic_string();
    if (entry.path().extension() == ".js" || entry.path().extension() == ".mjs") ++js_files;
    paths.push_back(rel);
  }
  // Directory iteration has no fixed order. Sorting gives the same blob, and so the same digest,
  // for the same input.
  std::sort(paths.begin(), paths.end());
  if (js_files != 1) {
    throw EmbedFailure{dist.string() + " must hold exactly one script module (found " + std::to_string(js_files) + ")"};
  }

  const PageScripts scripts = page_scripts(read_file(dist / "index.html"));
  // The comparison is exact, so the page must name the module with a leading slash, as in
  // "/assets/a.js". A relative path or a full URL ends here.
  if (std::find(paths.begin(), paths.end(), scripts.module_src) == paths.end()) {
    throw EmbedFailure{"/index.html loads " + scripts.module_src + ", which the build did not write"};
  }
  // The leading slash has to go: joining a folder with an absolute path would discard the folder.
  const std::string global_hash = csp_hash(read_file(dist / scripts.module_src.substr(1)));
  const std::string page_hash = csp_hash(scripts.inline_text);

  std::string blob;
  std::vector<StoredFile> files;
  for (const auto& path : paths) {
    const std::string plain = read_file(dist / path.substr(1));
    const std::string packed = brotli(plain);
    // blob.size() is read before the append, which makes it the start of this file's stream.
    files.push_back({path, blob.size(), packed.size(), plain.size()});
    blob += packed;
  }

  fs::create_directories(out_dir);
  // The assembler looks up a relative .incbin path from its own working directory, so the path is
  // made absolute.
  const fs::path blob_path = fs::absolute(out_dir / "assets.bin");
  // The path ends up in a quoted assembler string inside a C++ string literal, and these
  // characters would end or alter one of the two.
  if (blob_path.string().find_first_of("\"\\\n") != std::string::npos) {
    throw EmbedFailure{"the output folder's path holds a quote, a backslash or a line feed"};
  }
  // The blob goes first, so the table is never newer than a blob that failed to be written.
  write_file(blob_path, blob);

  std::ostringstream cpp;
  cpp << "// Written by tools/embed_assets from the front end's build output.\n"
      << "#include \"shell/assets/asset_data.h\"\n\n"
      << "// The blob's digest is part of the text, so a compiler cache never reuses an object of another blob.\n"
      << "__asm__(\".pushsection .rodata.qm_assets,\\\"a\\\",@progbits\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \".hidden qm_asset_blob\\n\"\n"
      << "        \"qm_asset_blob: # sha256 " << hex_digest(blob) << "\\n\"\n"
      << "        \".incbin \\\"" << blob_path.string() << "\\\"\\n\"\n"
      << "        \".byte 0\\n\"\n"
      << "        \".popsection\\n\");\n\n"
      << "extern \"C\" __attribute__((visibility(\"hidden\"))) const char qm_asset_blob[];\n\n"
      << "namespace qm::shell::assets {\n\n"
      << "namespace {\n\n"
      << "constexpr StoredAsset kStoredAssets[] = {\n";
  for (const auto& f : files) {
    cpp << "    {" << cpp_string(f.path) << ", " << f.offset << ", " << f.size << ", " << f.plain_size << "},\n";
  }
  cpp << "};\n"
      << "constexpr std::string_view kGlobalScriptHashes[] = {" << cpp_string(global_hash) << "};\n"
      << "constexpr PageScriptHash kPageScriptHashes[] = {{\"/index.html\", " << cpp_string(page_hash) << "}};\n\n"
      << "}  // namespace\n\n"
      << "std::span<const StoredAsset> stored_assets() { return kStoredAssets; }\n"
      << "std::string_view stored_bytes(const StoredAsset& asset) { return {qm_asset_blob + asset.offset, asset.size}; }\n"
      << "std::span<const std::string_view> global_script_hashes() { return kGlobalScriptHashes; }\n"
      << "std::span<const PageScriptHash> page_script_hashes() { return kPageScriptHashes; }\n\n"
      << "}  // namespace qm::shell::assets\n";
  write_file(out_dir / "asset_table.cpp", cpp.str());
}

}  // namespace

// Returns 2 for wrong usage and 1 for a failed run, so the build stops on either.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets DIST OUT_DIR\n");
    return 2;
  }
  try {
    embed(argv[1], argv[2]);
  } catch (const EmbedFailure& failure) {
    std::fprintf(stderr, "embed_assets: %s\n", failure.reason.c_str());
    return 1;
  } catch (const std::exception& e) {
    // Catches what the standard library throws, such as a filesystem error from the directory walk
    // or the rename.
    std::fprintf(stderr, "embed_assets: %s\n", e.what());
    return 1;
  }
  return 0;
}
