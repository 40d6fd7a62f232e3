/*
 * Keeps up to max_pending opened files under random tokens, dropping the oldest when full. take
 * finds a token by linear search and erases it, so each token yields its file once.
 */
#include "shell/page_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace dederu::shell {

namespace {

std::string random_token() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::string token;
  // Sixteen bytes from the device, two hex digits each, give a 32-character token.
  for (int i = 0; i < 16; ++i) token += fmt::format("{:02x}", byte(device));
  return token;
}

}  // namespace

Result<std::string> PageFiles::open(const std::string& path) {
  auto file = open_regular_file(path);
  if (!file) return fail(file.error());
  if (pending_.size() >= max_pending) pending_.pop_front();
  std::string token = random_token();
  pending_.emplace_back(token, std::move(*file));
  return token;
}

std::optional<RegularFile> PageFiles::take(const std::string& token) {
  const auto it = std::ranges::find(pending_, token, &decltype(pending_)::value_type::first);
  if (it == pending_.end()) return std::nullopt;
  RegularFile file = std::move(it->second);
  pending_.erase(it);
  return file;
}

}  // namespace dederu::shell
