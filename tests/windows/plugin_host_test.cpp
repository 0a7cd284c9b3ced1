// The plugin host's Windows parts: the single-instance lock (a named
// mutex), the static site on Windows' file calls (names resolved by the
// system, so that another spelling, a hard link or a stream of a refused
// file is refused too), and R5Plugind32.exe's version resource.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/instance_lock.h"
#include "plugin/static_files.h"
#include "temp_dir.h"
#include "win_test_support.h"

namespace r5::test {
namespace {

using plugin::lock_result;

TEST(InstanceLock, OneHolderPerName) {
    const std::string name = plugin::instance_name(wintest::unique_name("lock"));
    EXPECT_EQ(name.rfind(plugin::instance_prefix, 0), 0u);
    {
        plugin::instance_lock first;
        ASSERT_EQ(first.acquire(name), lock_result::acquired);
        plugin::instance_lock second;
        EXPECT_EQ(second.acquire(name), lock_result::already_running);
        plugin::instance_lock other;
        EXPECT_EQ(other.acquire(name + "1"), lock_result::acquired);
    }
    plugin::instance_lock again;  // the holder is gone, and the name with it
    EXPECT_EQ(again.acquire(name), lock_result::acquired);

    plugin::instance_lock bad;
    EXPECT_EQ(bad.acquire(""), lock_result::failed);
    EXPECT_EQ(bad.acquire("Global\\x\\y"), lock_result::failed);
    EXPECT_EQ(bad.acquire(std::string(MAX_PATH, 'n')), lock_result::failed);
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

plugin::web_reply get(const plugin::static_site &site, const std::string &target) {
    plugin::web_request req;
    req.method = "GET";
    req.target = target;
    return site.serve(req);
}

TEST(StaticSite, ServesTheRootAndRefusesWhatItMustNot) {
    temp_dir dir("r5www");
    const std::string root = dir.path() + "\\www";
    const std::string cert = dir.path() + "\\https_ssl.dat";
    const std::string secret = "-----BEGIN PRIVATE KEY-----\nsecret\n";
    ASSERT_TRUE(CreateDirectoryA(root.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((root + "\\app").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((root + "\\app\\.cache").c_str(), nullptr));
    write_file(cert, secret);
    write_file(root + "\\index.html", "<p>home</p>");
    write_file(root + "\\https_ssl.dat", secret);
    write_file(root + "\\.env", "KEY=1 " + secret);
    write_file(root + "\\app\\shown.txt", "shown");
    write_file(root + "\\app\\.cache\\data.txt", secret);
    // Another name for the certificate, inside the root.
    ASSERT_TRUE(CreateHardLinkA((root + "\\notes.txt").c_str(), cert.c_str(), nullptr));

    plugin::static_site site(root, cert);
    ASSERT_FALSE(site.root().empty());
    EXPECT_EQ(site.root().find('\\'), std::string::npos) << site.root();

    struct served {
        const char *target;
        const char *body;
    };
    for (const served &s : {served{"/", "<p>home</p>"}, served{"/index.html", "<p>home</p>"},
                            served{"/INDEX.HTML", "<p>home</p>"}, served{"/app/shown.txt", "shown"}}) {
        const plugin::web_reply r = get(site, s.target);
        EXPECT_EQ(r.status, 200) << s.target;
        EXPECT_EQ(r.body, s.body) << s.target;
    }
    EXPECT_EQ(get(site, "/app").status, 301);

    for (const char *target :
         {"/https_ssl.dat", "/HTTPS_SSL.DAT", "/https_ssl.dat.", "/https_ssl.dat%20", "/notes.txt", "/.env",
          "/.ENV", "/.env.", "/app/.cache/data.txt", "/https_ssl.dat::$DATA", "/notes.txt::$DATA",
          "/.env::$DATA", "/index.html:x", "/app/../https_ssl.dat", "/..%2fhttps_ssl.dat",
          "/C:/Windows/win.ini", "/nul", "/con", "/missing.txt"}) {
        const plugin::web_reply r = get(site, target);
        EXPECT_TRUE(r.status == 404 || r.status == 403 || r.status == 400) << target << " " << r.status;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
        EXPECT_EQ(r.body.find("KEY=1"), std::string::npos) << target;
    }
}

TEST(PluginProgram, VersionResource) {
    const std::string exe = wintest::wine_dos_path(R5_PLUGIN_EXE);
    ASSERT_FALSE(exe.empty());
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(exe.c_str(), &ignored);
    ASSERT_GT(size, 0u) << exe;
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(exe.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &len));
    ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(R5_VERSION_MAJOR << 16 | R5_VERSION_MINOR));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(R5_VERSION_PATCH << 16));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    struct text {
        const char *name;
        std::string value;
    };
    const std::string version = std::string(R5_VERSION_TEXT) + ".0";
    for (const text &t : {text{"OriginalFilename", "R5Plugind32.exe"}, text{"InternalName", "R5Plugind32"},
                          text{"FileVersion", version}, text{"ProductVersion", version}}) {
        char *value = nullptr;
        const std::string query = std::string("\\StringFileInfo\\040904B0\\") + t.name;
        ASSERT_TRUE(VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void **>(&value), &len))
            << t.name;
        EXPECT_EQ(std::string(value), t.value) << t.name;
    }
}

}  // namespace
}  // namespace r5::test
