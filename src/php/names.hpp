#pragma once

#include <algorithm>
#include <array>
#include <string_view>

// The functions the PHP analysis reasons about, by kind: what the behaviour rules follow data
// into and from, and what tells the analysis that a file is worth following at all.
namespace php::names {

// Functions that run the code they are given.
constexpr std::array<std::string_view, 3> k_code_sinks = {"eval", "assert", "create_function"};

// Functions that run commands.
constexpr std::array<std::string_view, 8> k_command_sinks = {
    "system", "exec", "passthru", "shell_exec", "popen", "proc_open", "pcntl_exec", "expect_popen"};

// Functions that decode what they are given: their call inside eval() runs a hidden payload.
constexpr std::array<std::string_view, 12> k_decoders = {
    "base64_decode", "gzinflate",    "gzuncompress",     "gzdecode",    "str_rot13", "strrev",
    "hex2bin",       "rawurldecode", "convert_uudecode", "zlib_decode", "urldecode", "pack"};

// Functions that connect to another server or read what it sends.
constexpr std::array<std::string_view, 9> k_connections = {
    "fsockopen",     "pfsockopen",  "stream_socket_client", "stream_socket_server",
    "socket_create", "socket_read", "socket_recv",          "curl_init",
    "curl_exec"};

// File functions that read a URL when given one.
constexpr std::array<std::string_view, 5> k_openers = {"file_get_contents", "file", "fopen",
                                                       "readfile", "gzfile"};

template <std::size_t N>
bool among(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace php::names
