// One connection's exchange driven by hand, without a socket, for the fuzz targets and tests.
#include <atomic>
#include <exception>

#include "internal/httpserver/detail.h"
#include "internal/httpserver/exchange.h"

namespace quarn::httpserver::detail {

std::string ServeInProcess(Handler& handler, const std::vector<std::string_view>& pieces) {
  Scratch s;
  ExchangeState st;
  const std::atomic<bool> draining{false};
  std::string out;
  for (const std::string_view piece : pieces) {
    // As the connection reads: a buffer's worth at a time.
    for (std::size_t at = 0; at < piece.size() && !st.closeAfter; at += kReadSize) {
      const std::string_view read = piece.substr(at, kReadSize);
      const bool inPending = st.pending != nullptr && !st.pending->in.empty();
      if (inPending) st.pending->in.append(read);
      Exchange ex(st, s, inPending ? std::string_view(st.pending->in) : read, inPending, draining);
      for (bool more = true; more;) {
        switch (ex.Next()) {
          case Exchange::Step::kCall: {
            bool returned = true;
            try {
              handler.ServeHTTP(s.response, s.request);
            } catch (const std::exception&) {
              returned = false;
            } catch (...) {
              returned = false;
            }
            ex.Answer(returned);
            break;
          }
          case Exchange::Step::kFlush:
            out.append(s.out);
            s.out.clear();
            break;
          case Exchange::Step::kWait:
            ex.Keep();
            more = false;
            break;
        }
      }
      out.append(s.out);
      s.out.clear();
      if (st.pending != nullptr && st.pending->Empty()) s.pool.Give(std::move(st.pending));
    }
    if (st.closeAfter) break;
  }
  return out;
}

}  // namespace quarn::httpserver::detail
