// A private registry store for one test ($MMR_REGISTRY, which every copy of the registry
// code in the process follows), with helpers to read it back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os/registry.h"

namespace mmr::test {

// Points MMR_REGISTRY at a store file in a fresh temporary directory for as long as the object
// lives, then restores the environment and deletes the directory. The free helpers work on
// whichever store the process's registry code currently follows, so a PrivateRegistry has to exist
// before they are called. Its accessors give the raw file and directory for tests that need to
// look beneath the registry interface.
class PrivateRegistry {
public:
    PrivateRegistry() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "mmr-module-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs this writable string, which then holds
        // the real name.
        m_dir = mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
        m_path = m_dir + "/registry.reg";
        const char* previous = std::getenv("MMR_REGISTRY");
        m_previous = previous != nullptr ? previous : "";
        // A variable set to empty text is not the same as an unset one, so the flag decides
        // between setenv and unsetenv at the end.
        m_hadPrevious = previous != nullptr;
        setenv("MMR_REGISTRY", m_path.c_str(), 1);
    }
    ~PrivateRegistry() {
        if (m_hadPrevious)
            setenv("MMR_REGISTRY", m_previous.c_str(), 1);
        else
            unsetenv("MMR_REGISTRY");
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing from the destructor.
        std::filesystem::remove_all(m_dir, ec);
    }
    const std::string& path() const { return m_path; }
    const std::string& dir() const { return m_dir; }

    std::string Text() const {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string m_dir, m_path, m_previous;
    bool m_hadPrevious = false;
};

// A REG_SZ value, or "<missing>".
inline std::string StringValue(os::RegRoot root, const std::string& key, const std::string& name) {
    std::string out;
    return os::QueryString(root, key, name, &out) ? out : "<missing>";
}

inline bool KeyExists(os::RegRoot root, const std::string& key) {
    os::RegKey k = 0;
    if (os::GetRegistry().OpenKey(root, key, &k) != os::kRegOk)
        return false;
    os::GetRegistry().CloseKey(k);
    return true;
}

inline void SetString(os::RegRoot root, const std::string& key, const std::string& name,
                      const std::string& text) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    os::RegKey k = 0;
    ASSERT_EQ(os::GetRegistry().CreateKey(root, key, &k), os::kRegOk);
    ASSERT_EQ(os::SetStringValue(os::GetRegistry(), k, name, text), os::kRegOk);
    os::GetRegistry().CloseKey(k);
}

constexpr const char* kSourceClsidText = "{ca5d5362-6720-4666-8405-3928915f9571}";
constexpr const char* kRendererKey = "CLSID\\{B0C6FB96-27D5-4EDF-84DA-55B483189C94}";
constexpr const char* kSourceKey = "CLSID\\{CA5D5362-6720-4666-8405-3928915F9571}";
constexpr const char* kFirewallList =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
    "StandardProfile\\AuthorizedApplications\\List";

}  // namespace mmr::test
