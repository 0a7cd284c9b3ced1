// Names of the token files in the application "QuibexR5", and the size of
// the user-information record kept in "R5_Config".
#pragma once

#include <cstdint>

#include "api/quibex_api.h"

namespace r5::api {

constexpr char config_file[] = "R5_Config";
constexpr char safe_storage_file[] = "R5_SafeStorage";
constexpr char user_storage_file[] = "R5_UserStorage";
constexpr char seed_file[] = "R5_Seed";
constexpr char main_key_file[] = "R5_KEY";

constexpr uint32_t user_info_size = 740;
static_assert(sizeof(UserInfo) == user_info_size, "UserInfo is 740 bytes");

constexpr uint32_t key_file_size = 32;
constexpr uint32_t sector_size = 2048;
// WRITE(10) carries a 16-bit transfer length.
constexpr uint32_t max_sector_count = 0xFFFF;

}  // namespace r5::api
