// A host's addresses for the balancer, which spreads a call over each of them: every address of
// every family, in the resolver's order, each once.
#include <algorithm>

#include <boost/asio/ip/tcp.hpp>

#include "tls.hpp"
#include "url.hpp"
#include "zorvane/http_client.hpp"

namespace zorvane {

asio::awaitable<Result<std::vector<std::string>, std::string>> resolve_url_host(std::string url) {
  Result<detail::Url, std::string> parsed = detail::parse_url(url);
  if (!parsed) co_return std::move(parsed).error();
  const detail::Origin& origin = parsed->origin;
  if (detail::is_ip_literal(origin.host)) co_return std::vector<std::string>{origin.host};
  asio::ip::tcp::resolver resolver{co_await asio::this_coro::executor};
  auto [ec, entries] =
      co_await resolver.async_resolve(origin.host, std::to_string(origin.port), use_result);
  if (ec) co_return "dns error: " + detail::describe(ec);
  std::vector<std::string> addresses;
  for (const auto& entry : entries) {
    std::string address = entry.endpoint().address().to_string();
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(std::move(address));
  }
  if (addresses.empty()) co_return std::string{"dns error: no address"};
  co_return addresses;
}

}  // namespace zorvane
