// Writes a deterministic working tree: `dirs` directories spread breadth-first
// over `depth` levels with an equal fan-out, `files-per-dir` small files in
// each. The same parameters always give the same names and bytes, so the
// daemon and its peer are measured on identical trees, run after run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "arguments.hpp"

namespace {

// The smallest fan-out whose `depth` levels hold at least `dirs` directories.
long fan_out_for(long dirs, long depth) {
    for (long fan_out = 1;; ++fan_out) {
        long total = 0, level = 1;
        for (long d = 0; d < depth && total < dirs; ++d) {
            level *= fan_out;
            total += level;
        }
        if (total >= dirs) return fan_out;
    }
}

std::string numbered(char letter, long index) {
    char name[32];
    std::snprintf(name, sizeof(name), "%c%04ld", letter, index);
    return name;
}

bool write_small_file(const std::string& path, const std::string& relative) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string content = "// " + relative + "\nint value = 42;\n";
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    tq::bench::Arguments args(argc, argv,
                              "tq_bench_make_tree --dirs N --files-per-dir N --depth N --manifest FILE DEST");
    long dirs = args.number("dirs");
    long files_per_dir = args.number("files-per-dir");
    long depth = args.number("depth");
    std::string root = args.operand(0);
    long fan_out = fan_out_for(dirs, depth);

    if (::mkdir(root.c_str(), 0755) != 0) {
        std::perror(root.c_str());
        return 1;
    }
    std::ofstream manifest(args.text("manifest"));
    // Breadth-first: each parent gets its fan_out children before the next
    // parent is visited, until `dirs` directories exist.
    std::vector<std::string> level{""};
    long made = 0;
    while (made < dirs) {
        std::vector<std::string> next;
        for (const auto& parent : level) {
            for (long child = 0; child < fan_out && made < dirs; ++child, ++made) {
                std::string relative = (parent.empty() ? "" : parent + "/") + numbered('d', child);
                std::string path = root + "/" + relative;
                if (::mkdir(path.c_str(), 0755) != 0) {
                    std::perror(path.c_str());
                    return 1;
                }
                for (long file = 0; file < files_per_dir; ++file) {
                    std::string file_relative = relative + "/" + numbered('f', file) + ".c";
                    if (!write_small_file(root + "/" + file_relative, file_relative)) {
                        std::perror(file_relative.c_str());
                        return 1;
                    }
                    manifest << file_relative << '\n';
                }
                next.push_back(std::move(relative));
            }
        }
        level = std::move(next);
    }
    manifest.close();
    if (!manifest) {
        std::cerr << "cannot write the manifest\n";
        return 1;
    }
    std::cout << "{\"directories\":" << dirs + 1 << ",\"files\":" << dirs * files_per_dir
              << ",\"fan_out\":" << fan_out << "}\n";
    return 0;
}
