// Registration and the property list, through the module file a host loads: the ten arguments the
// registration callback receives, its result handed back, the property list read from the file and
// parsed to its last byte, and the agreement of the list with registration and with global set-up.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "minihost/host.h"
#include "minihost/module_file.h"
#include "minihost/property_list.h"
#include "tests/support/blend_host.h"

namespace {

using minihost::EffectFacts;
using minihost::PropertyList;

// What the registration callback was given.
struct Registration {
  int calls = 0;
  PF_PluginDataPtr ptr = nullptr;
  std::string name, match_name, category, entry_point, support_url;
  A_long kind = 0, api_major = 0, api_minor = 0, reserved_info = 0;
  PF_Err result = PF_Err_NONE;  // what the callback returns
};

std::string Text(const A_u_char* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : "(null)"; }

PF_Err Record(PF_PluginDataPtr ptr, const A_u_char* name, const A_u_char* match_name, const A_u_char* category,
              const A_u_char* entry_point, A_long kind, A_long api_major, A_long api_minor, A_long reserved_info,
              const A_u_char* support_url) {
  auto* r = reinterpret_cast<Registration*>(ptr);
  ++r->calls;
  r->ptr = ptr;
  r->name = Text(name);
  r->match_name = Text(match_name);
  r->category = Text(category);
  r->entry_point = Text(entry_point);
  r->kind = kind;
  r->api_major = api_major;
  r->api_minor = api_minor;
  r->reserved_info = reserved_info;
  r->support_url = Text(support_url);
  return r->result;
}

// Registers with a callback that returns `result`.
Registration Register(PF_Err result) {
  Registration r;
  r.result = result;
  const auto module = zelvane_test::LoadedModule();
  if (module == nullptr) return r;
  r.result = module->plugin_data_entry()(reinterpret_cast<PF_PluginDataPtr>(&r), Record, nullptr, "minihost", "1.0");
  return r;
}

std::vector<uint8_t> FileList() {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(minihost::ReadModulePropertyList(ZELVANE_MODULE_FILE, &bytes, &error)) << error;
  return bytes;
}

TEST(Registration, CallbackGetsTheTenArgumentsOnce) {
  const Registration r = Register(PF_Err_NONE);
  ASSERT_NE(zelvane_test::LoadedModule(), nullptr);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.result, PF_Err_NONE);
  EXPECT_EQ(r.name, "QX Zelvane");
  EXPECT_EQ(r.match_name, r.name);
  EXPECT_EQ(r.category, "Time");
  EXPECT_EQ(r.entry_point, "MainEntry");
  EXPECT_EQ(r.kind, 0x65464B54);  // 'eFKT'
  EXPECT_EQ(r.api_major, 13);
  EXPECT_EQ(r.api_minor, 28);
  EXPECT_EQ(r.reserved_info, 8);
  EXPECT_EQ(r.support_url, ZELVANE_SUPPORT_URL);
}

TEST(Registration, OpaquePointerPassesThroughUnchanged) {
  Registration r;
  const auto module = zelvane_test::LoadedModule();
  ASSERT_NE(module, nullptr);
  const auto ptr = reinterpret_cast<PF_PluginDataPtr>(&r);
  module->plugin_data_entry()(ptr, Record, nullptr, nullptr, nullptr);
  EXPECT_EQ(r.ptr, ptr);
  EXPECT_EQ(r.calls, 1);
}

TEST(Registration, CallbackResultIsReturnedUnchanged) {
  for (const PF_Err code : std::vector<PF_Err>{1, PF_Err_OUT_OF_MEMORY, PF_Err_BAD_CALLBACK_PARAM, -1, INT32_MIN}) {
    SCOPED_TRACE(code);
    const Registration r = Register(code);
    EXPECT_EQ(r.result, code);
    EXPECT_EQ(r.calls, 1);  // not retried
  }
}

// The list as the file holds it, walked byte by byte: header, 13 properties, nothing left over, every
// vendor and key in the file's byte order (reversed characters).
TEST(PropertyListFile, ThirteenPropertiesToTheLastByteWithKeysReversed) {
  const std::vector<uint8_t> b = FileList();
  ASSERT_GE(b.size(), 10u);
  const auto text = [&](size_t at) {
    return std::string(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + 4));
  };
  const auto u32 = [&](size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
  };
  EXPECT_EQ(b[0] | b[1] << 8, 1);
  EXPECT_EQ(u32(2), 0u);
  EXPECT_EQ(u32(6), 13u);
  const char* const reversed[] = {"dnik", "eman", "gtac", "4668", "RVPe", "RVSe", "REVe",
                                  "FNIe", "OLGe", "2LGe", "ANMe", "LFea", "LRUe"};
  size_t at = 10;
  for (const char* key : reversed) {
    SCOPED_TRACE(key);
    ASSERT_LE(at + 16, b.size());
    EXPECT_EQ(text(at), "MIB8");
    EXPECT_EQ(text(at + 4), key);
    EXPECT_EQ(u32(at + 8), 0u);
    at += 16 + (u32(at + 12) + 3) / 4 * 4;
  }
  EXPECT_EQ(at, b.size());

  PropertyList list;
  std::string error;
  ASSERT_TRUE(minihost::ParsePropertyList(b, &list, &error)) << error;
  ASSERT_EQ(list.properties.size(), 13u);
  for (size_t i = 0; i < 13; ++i) {
    const std::string key = minihost::FourCCText(list.properties[i].key);
    EXPECT_EQ(std::string(key.rbegin(), key.rend()), reversed[i]);
  }
  // The host runtime read the same list when it loaded the module.
  ASSERT_NE(zelvane_test::LoadedModule(), nullptr);
  EXPECT_EQ(zelvane_test::LoadedModule()->property_list_bytes(), b);
}

TEST(PropertyListFile, AgreesWithRegistrationAndGlobalSetup) {
  PropertyList list;
  EffectFacts f;
  std::string error;
  ASSERT_TRUE(minihost::ParsePropertyList(FileList(), &list, &error)) << error;
  ASSERT_TRUE(minihost::DecodeEffectFacts(list, &f, &error)) << error;

  const Registration r = Register(PF_Err_NONE);
  EXPECT_EQ(f.name, r.name);
  EXPECT_EQ(f.match_name, r.match_name);
  EXPECT_EQ(f.category, r.category);
  EXPECT_EQ(f.entry_point, r.entry_point);
  EXPECT_EQ(f.kind, uint32_t(r.kind));
  EXPECT_EQ(f.spec_major, r.api_major);
  EXPECT_EQ(f.spec_minor, r.api_minor);
  EXPECT_EQ(f.support_url, r.support_url);
  EXPECT_EQ(f.reserved_info, 0u);  // while registration passes 8
  EXPECT_EQ(r.reserved_info, 8);
  EXPECT_EQ(f.pipl_major, 2);
  EXPECT_EQ(f.pipl_minor, 0);
  EXPECT_EQ(f.info_flags, 0);

  minihost::Host host(zelvane_test::LoadedModule());
  PF_OutData out{};
  ASSERT_EQ(host.Command(PF_Cmd_GLOBAL_SETUP, out), PF_Err_NONE);
  EXPECT_EQ(f.version, out.my_version);
  EXPECT_EQ(f.out_flags, uint32_t(out.out_flags));
  EXPECT_EQ(f.out_flags2, uint32_t(out.out_flags2));
  EXPECT_EQ(f.version, 0x000C8600u);
  EXPECT_EQ(f.out_flags, 0x02080002u);
  EXPECT_EQ(f.out_flags2, 0x08021400u);
}

// The module file cut anywhere reads as an error (or, cut after the list, as the same list), never
// as a read past the end.
TEST(PropertyListFile, CutFileIsAnErrorOrTheSameList) {
  const std::vector<uint8_t> full = FileList();
  std::vector<uint8_t> file;
  std::FILE* f = std::fopen(ZELVANE_MODULE_FILE, "rb");
  ASSERT_NE(f, nullptr);
  for (int c; (c = std::fgetc(f)) != EOF;) file.push_back(uint8_t(c));
  std::fclose(f);
  for (size_t cut : {size_t(0), size_t(4), size_t(63), size_t(64), file.size() / 3, file.size() / 2, file.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> part(file.begin(), file.begin() + std::ptrdiff_t(cut));
    std::vector<uint8_t> bytes;
    std::string error;
    if (minihost::ExtractModulePropertyList(part, &bytes, &error)) {
      EXPECT_EQ(bytes, full);
    } else {
      EXPECT_FALSE(error.empty());
      EXPECT_TRUE(bytes.empty());
    }
  }
}

}  // namespace
