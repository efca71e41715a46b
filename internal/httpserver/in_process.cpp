// One connection's exchange driven by hand, without a socket, for the fuzz targets and tests.
#include <atomic>
#include <exception>
#include <optional>

#include "internal/httpserver/detail.h"
#include "internal/httpserver/exchange.h"

namespace quarn::httpserver::detail {

// Feeds the pieces, in order, to one connection's state and returns all the bytes answered. That
// state and the scratch outlive each read, while an Exchange is made anew for each one and says
// step by step when to call the handler, flush or stop for more input.
std::string ServeInProcess(Handler& handler, const std::vector<std::string_view>& pieces) {
  Scratch s;
  // The peer that Go's httptest gives a request without a connection.
  s.peer = "192.0.2.1:1234";
  ExchangeState st;
  const std::atomic<bool> draining{false};
  std::string out;
  for (const std::string_view piece : pieces) {
    // As the connection reads: a buffer's worth at a time.
    for (std::size_t at = 0; at < piece.size() && !st.closeAfter; at += kReadSize) {
      // The last read of a piece is cut short: kReadSize + 1 bytes make two reads, the second of
      // one byte.
      const std::string_view read = piece.substr(at, kReadSize);
      const bool inPending = st.pending != nullptr && !st.pending->in.empty();
      if (inPending) st.pending->in.append(read);
      // The view is taken after the append, which may move the buffer.
      Exchange ex(st, s, inPending ? std::string_view(st.pending->in) : read, inPending, draining);
      for (bool more = true; more;) {
        switch (ex.Next()) {
          case Exchange::Step::kLimit: {
            std::optional<std::size_t> limit;
            bool returned = true;
            try {
              limit = handler.BodyLimit(s.request);
            } catch (...) {
              returned = false;
            }
            if (returned) {
              ex.Limit(limit);
            } else {
              // A throw from BodyLimit is answered like a throw from the handler's main call.
              ex.Answer(false);
            }
            break;
          }
          case Exchange::Step::kCall: {
            bool returned = true;
            try {
              if (s.errorStatus != 0) {
                handler.ServeError(s.response, s.request, s.errorStatus);
              } else {
                handler.ServeHTTP(s.response, s.request);
              }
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
      // Collects what the last steps wrote without asking for a flush.
      out.append(s.out);
      s.out.clear();
      // Given back only after the step loop, since the exchange may read from this buffer.
      if (st.pending != nullptr && st.pending->Empty()) s.pool.Give(std::move(st.pending));
    }
    if (st.closeAfter) break;
  }
  return out;
}

}  // namespace quarn::httpserver::detail
