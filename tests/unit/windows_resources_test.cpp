// The Windows executable's resources, as the resource compiler builds them from
// resources/windows/launcher.rc: read back from the compiled .res file.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

#ifdef WINDOWS_RES
constexpr const char* kCompiled = WINDOWS_RES;
#else
constexpr const char* kCompiled = nullptr;
#endif

constexpr std::uint16_t kIcon = 3, kGroupIcon = 14, kVersion = 16, kManifest = 24;

std::uint16_t u16(const std::string& data, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data.at(at)) |
                                      static_cast<unsigned char>(data.at(at + 1)) << 8);
}
std::uint32_t u32(const std::string& data, std::size_t at) {
    return u16(data, at) | std::uint32_t{u16(data, at + 2)} << 16;
}
std::uint32_t u32be(const std::string& data, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data.at(at + i));
    return value;
}
std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// UTF-16 text at `at` up to its terminating zero; `at` moves past the zero.
std::string utf16z(const std::string& data, std::size_t& at) {
    std::string text;
    for (std::uint16_t unit = u16(data, at); unit != 0; unit = u16(data, at)) {
        text += unit < 0x80 ? static_cast<char>(unit) : '?';
        at += 2;
    }
    at += 2;
    return text;
}

struct Key {
    std::uint16_t type;
    std::uint16_t id;
    bool operator<(const Key& other) const { return std::tie(type, id) < std::tie(other.type, other.id); }
};

// The resources of a .res file by (type, numeric id).
std::map<Key, std::string> readRes(const std::string& data) {
    std::map<Key, std::string> resources;
    std::size_t at = 0;
    while (at + 8 <= data.size()) {
        const std::uint32_t dataSize = u32(data, at);
        const std::uint32_t headerSize = u32(data, at + 4);
        std::size_t field = at + 8;
        const auto ordinal = [&]() -> std::uint16_t {
            if (u16(data, field) == 0xFFFF) {
                const std::uint16_t value = u16(data, field + 2);
                field += 4;
                return value;
            }
            (void)utf16z(data, field);  // named: not ours
            return 0;
        };
        const std::uint16_t type = ordinal();
        const std::uint16_t id = ordinal();
        if (dataSize > 0) resources[{type, id}] = data.substr(at + headerSize, dataSize);
        at = align4(at + headerSize + dataSize);
    }
    return resources;
}

// One node of a version block: its key, its value bytes and its children.
struct VersionNode {
    std::string key;
    std::uint16_t type = 0;
    std::string value;
    std::vector<VersionNode> children;

    const VersionNode* child(const std::string& name) const {
        for (const auto& node : children) {
            if (node.key == name) return &node;
        }
        return nullptr;
    }
    std::string text() const {
        std::size_t at = 0;
        return utf16z(value + std::string(2, '\0'), at);
    }
};

VersionNode readVersionNode(const std::string& data, std::size_t at) {
    VersionNode node;
    const std::uint16_t length = u16(data, at);
    const std::uint16_t valueLength = u16(data, at + 2);
    node.type = u16(data, at + 4);
    std::size_t field = at + 6;
    node.key = utf16z(data, field);
    field = align4(field);
    const std::size_t valueBytes = node.type == 1 ? valueLength * 2U : valueLength;
    node.value = data.substr(field, valueBytes);
    field = align4(field + valueBytes);
    while (field < at + length) {
        VersionNode child = readVersionNode(data, field);
        field = align4(field + u16(data, field));
        node.children.push_back(std::move(child));
    }
    return node;
}

class WindowsResources : public testing::Test {
protected:
    void SetUp() override {
        if (kCompiled == nullptr) GTEST_SKIP() << "no resource compiler here (scripts/setup installs one)";
        resources = readRes(testing_support::readFile(kCompiled));
    }
    std::map<Key, std::string> resources;
};

TEST_F(WindowsResources, CarriesTheManifest) {
    ASSERT_TRUE(resources.count({kManifest, 1}));
    const std::string manifest = resources[{kManifest, 1}];
    EXPECT_EQ(manifest, testing_support::readFile(std::string(RESOURCES_DIR) + "/windows/launcher.manifest"));
    for (
        const char* part : {
            R"(<assemblyIdentity type="win32" name="com.kestrune.Kestrune" version="1.0.0.0" processorArchitecture="*"/>)",
            R"(<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>)",
            R"(<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>)",
            R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)",
            R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
            R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>)",
            R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">permonitorv2,system</dpiAwareness>)",
            R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
            R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*")",
        }) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
}

TEST_F(WindowsResources, IconGroupThreeHoldsTheSevenPngImages) {
    ASSERT_TRUE(resources.count({kGroupIcon, 3}));
    const std::string group = resources[{kGroupIcon, 3}];
    EXPECT_EQ(u16(group, 0), 0);  // reserved
    EXPECT_EQ(u16(group, 2), 1);  // icons, not cursors
    ASSERT_EQ(u16(group, 4), 7);
    const std::vector<int> sizes = {256, 128, 64, 48, 32, 24, 16};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const std::size_t entry = 6 + 14 * i;
        const int edge = static_cast<unsigned char>(group[entry]);
        EXPECT_EQ(edge == 0 ? 256 : edge, sizes[i]);
        EXPECT_EQ(u16(group, entry + 6), 32) << "bits per pixel";
        const std::uint16_t id = u16(group, entry + 12);
        ASSERT_TRUE(resources.count({kIcon, id}));
        const std::string image = resources[{kIcon, id}];
        EXPECT_EQ(u32(group, entry + 8), image.size());
        ASSERT_GT(image.size(), 24U);
        EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(u32be(image, 16), static_cast<std::uint32_t>(sizes[i])) << "PNG width";
        EXPECT_EQ(u32be(image, 20), static_cast<std::uint32_t>(sizes[i])) << "PNG height";
        EXPECT_EQ(image[25], 6) << "PNG colour type: RGBA";
        EXPECT_EQ(image, testing_support::readFile(std::string(RESOURCES_DIR) + "/icons/icon-" +
                                                   std::to_string(sizes[i]) + ".png"))
            << "launcher.ico is out of date: run scripts/gen/icons.py";
    }
}

TEST_F(WindowsResources, VersionBlock) {
    ASSERT_TRUE(resources.count({kVersion, 1}));
    const VersionNode root = readVersionNode(resources[{kVersion, 1}], 0);
    EXPECT_EQ(root.key, "VS_VERSION_INFO");
    const std::string& fixed = root.value;
    ASSERT_EQ(fixed.size(), 52U);
    EXPECT_EQ(u32(fixed, 0), 0xFEEF04BDU);
    EXPECT_EQ(u32(fixed, 8), 0x00010000U) << "file version 1.0";
    EXPECT_EQ(u32(fixed, 12), 0U) << "file version .0.0";
    EXPECT_EQ(u32(fixed, 16), 0U) << "product version";
    EXPECT_EQ(u32(fixed, 20), 0U) << "product version";
    EXPECT_EQ(u32(fixed, 32), 0x40004U) << "for 32-bit Windows NT";
    EXPECT_EQ(u32(fixed, 36), 1U) << "file type: application";

    const VersionNode* strings = root.child("StringFileInfo");
    ASSERT_TRUE(strings);
    ASSERT_EQ(strings->children.size(), 1U);
    const VersionNode& table = strings->children[0];
    EXPECT_EQ(table.key, "000004b0");
    const std::map<std::string, std::string> expected = {{"CompanyName", "Kestrune"},
                                                         {"FileDescription", "Kestrune"},
                                                         {"ProductName", "Kestrune"},
                                                         {"ProductVersion", "1.0.0"}};
    for (const auto& [name, value] : expected) {
        const VersionNode* entry = table.child(name);
        ASSERT_TRUE(entry) << name;
        EXPECT_EQ(entry->text(), value) << name;
    }

    const VersionNode* variables = root.child("VarFileInfo");
    ASSERT_TRUE(variables);
    const VersionNode* translation = variables->child("Translation");
    ASSERT_TRUE(translation);
    ASSERT_EQ(translation->value.size(), 4U);
    EXPECT_EQ(u16(translation->value, 0), 0) << "language neutral";
    EXPECT_EQ(u16(translation->value, 2), 1200) << "Unicode";
}

}  // namespace
