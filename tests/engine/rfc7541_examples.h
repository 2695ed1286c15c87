// The header-block examples of RFC 7541 Appendix C.3 to C.6: each block's wire bytes (hex), the
// fields it decodes to and the dynamic table after it (entry text and size, newest first).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/hpack_test_util.h"

namespace rfc7541 {

using hpack_test::Fields;
using Table = std::vector<std::pair<std::string, uint64_t>>;

inline const Fields kReq1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
inline const Fields kReq2 = {{":method", "GET"},
                             {":scheme", "http"},
                             {":path", "/"},
                             {":authority", "www.example.com"},
                             {"cache-control", "no-cache"}};
inline const Fields kReq3 = {{":method", "GET"},
                             {":scheme", "https"},
                             {":path", "/index.html"},
                             {":authority", "www.example.com"},
                             {"custom-key", "custom-value"}};
// An entry's size is its name length plus value length plus 32, here 10 + 15 + 32 = 57. The other
// three fields of kReq1 are full matches in HPACK's static table, so they add nothing.
inline const Table kReqT1 = {{":authority: www.example.com", 57}};
// New entries go to the front: 13 + 8 + 32 = 53, which makes 110 in all.
inline const Table kReqT2 = {{"cache-control: no-cache", 53}, {":authority: www.example.com", 57}};
// The new entry takes 10 + 12 + 32 = 54. The total of 164 stays below 256, so the requests evict
// nothing.
inline const Table kReqT3 = {{"custom-key: custom-value", 54},
                             {"cache-control: no-cache", 53},
                             {":authority: www.example.com", 57}};

// Used by both kResp3 and kRespT3. Its length of 56 is part of the size there: 10 + 56 + 32 = 98.
inline const char* const kCookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
inline const Fields kResp1 = {{":status", "302"},
                              {"cache-control", "private"},
                              {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                              {"location", "https://www.example.com"}};
inline const Fields kResp2 = {{":status", "307"},
                              {"cache-control", "private"},
                              {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                              {"location", "https://www.example.com"}};
// The date is one second later than in kResp2, so the stored date entry no longer matches and a
// new one is added.
inline const Fields kResp3 = {{":status", "200"},
                              {"cache-control", "private"},
                              {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                              {"location", "https://www.example.com"},
                              {"content-encoding", "gzip"},
                              {"set-cookie", kCookie}};
// The four sizes add up to 222, so one more entry of 42 already passes the limit of 256.
inline const Table kRespT1 = {{"location: https://www.example.com", 63},
                              {"date: Mon, 21 Oct 2013 20:13:21 GMT", 65},
                              {"cache-control: private", 52},
                              {":status: 302", 42}};
// Adding ":status: 307" would make 222 + 42 = 264, so the oldest entry, ":status: 302", is evicted
// and the total is 222 again.
inline const Table kRespT2 = {{":status: 307", 42},
                              {"location: https://www.example.com", 63},
                              {"date: Mon, 21 Oct 2013 20:13:21 GMT", 65},
                              {"cache-control: private", 52}};
// Three additions evict in turn. The date makes 287 and pushes out cache-control (235 left), gzip
// makes 287 and pushes out the old date (222 left), and the cookie makes 320 and pushes out
// location and ":status: 307", which leaves 215.
inline const Table kRespT3 = {{std::string("set-cookie: ") + kCookie, 98},
                              {"content-encoding: gzip", 52},
                              {"date: Mon, 21 Oct 2013 20:13:22 GMT", 65}};

// The examples assume a table limit of 256 on both sides; the peer announces it with a size
// update in front of the first block.
inline const std::string kLimit256 = hpack_test::unhex("3fe101");

// C.3 and C.4: three requests (kReq1..3); C.5 and C.6: three responses (kResp1..3) with a table
// limit of 256, announced by kLimit256 in front of the first block.
inline const char* const kC3Wires[3] = {
    "8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", "8286 84be 5808 6e6f 2d63 6163 6865",
    "8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65"};
// Huffman-coded strings for the same fields as kC3Wires. Table sizes count the decoded lengths, so
// kReqT1..3 hold for both arrays.
inline const char* const kC4Wires[3] = {
    "8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", "8286 84be 5886 a8eb 1064 9cbf",
    "8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf"};
// Blocks must be decoded in order against one table, because later blocks refer to entries that
// earlier ones added. Spaces only group the hex digits.
inline const char* const kC5Wires[3] = {
    "4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133"
    "2032 303a 3133 3a32 3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70"
    "6c65 2e63 6f6d",
    "4803 3330 37c1 c0bf",
    "88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d"
    "54c0 5a04 677a 6970 7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049"
    "5541 5851 5745 4f49 553b 206d 6178 2d61 6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31"};
// Huffman-coded counterpart of kC5Wires, with the same fields, evictions and tables.
inline const char* const kC6Wires[3] = {
    "4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6"
    "2d1b ff6e 919d 29ad 1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
    "4883 640e ffc1 c0bf",
    "88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab"
    "77ad 94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f"
    "9587 3160 65c0 03ed 4ee5 b106 3d50 07"};

}  // namespace rfc7541
