// Build-time generator of the embedded asset table.
//
//   fk_asset_table_gen DIST_DIR OUT_CPP
//
// Compresses every file under DIST_DIR with brotli, computes the CSP script hashes, builds
// the perfect-hash map over the "/"-rooted paths and writes the table source to OUT_CPP.
// OUT_CPP is rewritten only when its content changes, so an unchanged page recompiles nothing.
#include "asset_gen.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;
using namespace forklume_lib::tools::asset_gen;

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "fk_asset_table_gen: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: fk_asset_table_gen DIST_DIR OUT_CPP");
    const fs::path out_path = argv[2];
    const auto folder = read_folder(argv[1]);
    if (!folder) return fail(folder.error());
    std::vector<std::string> keys;
    for (const File& file : folder->files) keys.push_back(file.path);
    const auto hash = build_perfect_hash(keys);
    if (!hash) return fail(hash.error());
    const std::string text = table_source(*folder, *hash);

    if (std::ifstream old(out_path, std::ios::binary); old) {
        const std::string previous{std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()};
        if (previous == text) return 0;
    }
    std::error_code ec;
    fs::create_directories(out_path.parent_path(), ec);
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail("cannot write " + out_path.string());
    return 0;
}
