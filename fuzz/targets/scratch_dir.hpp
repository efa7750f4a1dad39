// A scratch instance folder for fuzz targets that need files: made once per
// run (in memory-backed /dev/shm when there is one, so that the many writes
// of a run never reach a disk) and removed with everything in it at exit.
#ifndef QOZEL_FUZZ_SCRATCH_DIR_HPP
#define QOZEL_FUZZ_SCRATCH_DIR_HPP

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

namespace qozel_fuzz {

class scratch_dir {
public:
    scratch_dir() {
        struct stat st;
        std::string tmpl = (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp");
        tmpl += "/qozel-fuzz-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& str() const { return dir_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    // Writes `size` bytes to the file `name`, creating or truncating it.
    void write(const std::string& name, const std::uint8_t* data, std::size_t size) const {
        const std::string path = file(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }

    // The whole content of the file `name` (empty when it cannot be read).
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The names in the folder, one level deep.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }

    void remove(const std::string& name) const { ::unlink(file(name).c_str()); }

private:
    std::string dir_;
};

}  // namespace qozel_fuzz

#endif
