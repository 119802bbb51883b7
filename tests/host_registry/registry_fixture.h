// A file registry over a private temporary .reg file, with helpers to read and write it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/os/host/file_registry.h"
#include "platform/os/registry.h"
#include "tests/os/temp_dir.h"

namespace mmr::test {

class FileRegistryTest : public ::testing::Test {
protected:
    std::string path() const { return dir_.File("registry.reg"); }
    std::unique_ptr<os::Registry> Open() const { return os::MakeFileRegistry(path()); }

    std::string FileText() const {
        std::ifstream in(path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void WriteFileText(const std::string& text) const {
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
    }

    // Sets a REG_SZ (with its terminator) under HKLM, creating the key.
    static LONG SetString(os::Registry& reg, const std::string& key, const std::string& name,
                          const std::string& text) {
        os::RegKey k = 0;
        LONG rc = reg.CreateKey(os::RegRoot::LocalMachine, key, &k);
        if (rc != os::kRegOk)
            return rc;
        rc = reg.SetValue(k, name, os::kRegSz, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
        reg.CloseKey(k);
        return rc;
    }

    // Reads a value whole; the error code, or kRegOk with type and bytes.
    static LONG Get(os::Registry& reg, os::RegRoot root, const std::string& key,
                    const std::string& name, DWORD* type, std::vector<BYTE>* data) {
        os::RegKey k = 0;
        LONG rc = reg.OpenKey(root, key, &k);
        if (rc != os::kRegOk)
            return rc;
        DWORD size = 0;
        rc = reg.QueryValue(k, name, type, nullptr, &size);
        if (rc == os::kRegOk) {
            data->assign(size, 0);
            rc = reg.QueryValue(k, name, type, data->data(), &size);
        }
        reg.CloseKey(k);
        return rc;
    }

    TempDir dir_;
};

}  // namespace mmr::test
