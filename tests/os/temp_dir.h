// A private temporary directory for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace mmr::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mmr-os-test-XXXXXX").string();
        // mkdtemp fills in the X's in place and creates the directory for its owner only. On
        // failure path_ stays empty, which the destructor checks.
        char* made = mkdtemp(tmpl.data());
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) {
            // A test may have removed the owner's rights, which would block the removal. The error
            // codes keep the destructor from throwing.
            std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
            std::filesystem::remove_all(path_, ec);
        }
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace mmr::test
