#include "ShapedLoopback.h"

ShapedLoopback::ShapedLoopback(const std::string& rate)
{
    if (rate.empty())
        return;
    // tbf drops every packet larger than its burst, and loopback's MTU is 64 KiB.
    m_loopback = std::make_unique<PrivateLoopback>(1500);
    m_loopback->run("tc qdisc add dev lo root tbf rate " + rate + " burst 32kb latency 300ms");
}
