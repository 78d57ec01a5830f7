// Profile files read through GetPrivateProfileStringA: long values (the
// growing buffer), missing keys and the caller's default byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/f_ProfileFile.h"

using namespace upcheck;
namespace fs = std::filesystem;

namespace {

TEST(ProfileFileWin32, ValuesByTheSystemRules) {
    std::random_device random;
    const fs::path file = fs::temp_directory_path() / ("upcheck-profile-" + std::to_string(random()) + ".ini");
    const std::string longValue = "(*)" + std::string(70000, 'p');
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "[Other]\r\nProxyServer=other\r\n"
            << "[network]\r\nproxyserver =  proxy.local \t\r\nProxyPassword=" << longValue << "\r\n"
            << "ProxyUser=a ;b #c\r\nProxyEnable=\r\n";
    }
    const std::string path = file.string();
    const struct {
        const char* Section;
        const char* Key;
        std::string Default;
        std::string Expected;
    } cases[] = {
        {"NetWork", "ProxyServer", "d", "proxy.local"},  // names without case, value trimmed
        {"NetWork", "ProxyPassword", "d", longValue},     // longer than any first buffer
        {"NetWork", "ProxyUser", "d", "a ;b #c"},         // no inline comments
        {"NetWork", "ProxyEnable", "d", ""},              // present but empty: not the default
        {"NetWork", "ProxyMode", "  d  ", "  d  "},       // missing: the default untrimmed
        {"Missing", "ProxyServer", "", ""},
        {"Other", "ProxyServer", "d", "other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadProfileString(path, c.Section, c.Key, c.Default), c.Expected) << c.Section << "/" << c.Key;
    }
    EXPECT_EQ(ReadProfileString(path + ".absent", "NetWork", "ProxyServer", "dflt"), "dflt");
    std::error_code ec;
    fs::remove(file, ec);
}

}  // namespace
