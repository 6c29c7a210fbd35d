/*
 * Checks that transport_for picks the transport that matches each target kind: a TcpTarget's bytes
 * reach a local TCP sink over one connection, and a UsbTarget's bytes become a job in the
 * same-named raw queue of a private CUPS daemon.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "printers/transport.hpp"
#include "support/private_cupsd.hpp"
#include "support/tcp_sink.hpp"

namespace dovrel::printers {
namespace {

TEST(TransportFor, EachTargetReachesItsOwnKindOfPrinter) {
  test::TcpSink sink;
  test::PrivateCupsd cupsd;
  cupsd.add_raw_queue("Bar");
  const std::vector<std::uint8_t> bytes{'h', 'i'};

  ASSERT_TRUE(transport_for(TcpTarget{"127.0.0.1", sink.port()})->send(bytes).has_value());
  EXPECT_EQ(sink.wait_for_closed(1), std::vector<std::string>{"hi"});

  ASSERT_TRUE(transport_for(UsbTarget{"Bar"})->send(bytes).has_value());
  EXPECT_EQ(cupsd.take_job("Bar"), "hi");
}

}  // namespace
}  // namespace dovrel::printers
