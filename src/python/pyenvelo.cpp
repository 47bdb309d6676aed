// pyenvelo.cpp: PyEnvelo's constructors and header members; each forwards
// to the held Envelo.
#include "pyenvelo.hpp"

#include <utility>

PyEnvelo::PyEnvelo() = default;
PyEnvelo::PyEnvelo(void* messageHandle) : envelo(messageHandle) {}
PyEnvelo::PyEnvelo(std::string destination, const nlohmann::json& body, std::string contentType)
    : envelo(destination, body, contentType, false, Direct) {}
PyEnvelo::PyEnvelo(Envelo& other) : envelo(std::move(other)) {}

void* PyEnvelo::ptr() { return envelo.ptr(); }
std::string PyEnvelo::dump() { return envelo.dump(); }

Destination PyEnvelo::getDestination() { return envelo.getDestination(); }
void PyEnvelo::setDestination(Destination d) { envelo.setDestination(d); }
Destination PyEnvelo::getReplyToDestination() { return envelo.getReplyToDestination(); }
void PyEnvelo::setReplyToDestination(Destination d) { envelo.setReplyToDestination(d); }
bool PyEnvelo::isReply() { return envelo.isReply(); }
void PyEnvelo::setAsReply(bool reply) { envelo.setAsReply(reply); }
bool PyEnvelo::isRequest() { return envelo.isRequest(); }
bool PyEnvelo::isP2P() { return envelo.isP2P(); }
DeliveryMode PyEnvelo::getDeliveryMode() { return envelo.getDeliveryMode(); }
void PyEnvelo::setDeliveryMode(DeliveryMode mode) { envelo.setDeliveryMode(mode); }
bool PyEnvelo::isElidingEligible() { return envelo.isElidingEligible(); }
void PyEnvelo::setElidingEligible(bool elide) { envelo.setElidingEligible(elide); }
unsigned int PyEnvelo::getCOS() { return envelo.getCOS(); }
void PyEnvelo::setCOS(unsigned int cos) { envelo.setCOS(cos); }
std::string PyEnvelo::getCorrlationId() { return envelo.getCorrlationId(); }
solClient_returnCode_t PyEnvelo::setCorrlationId(std::string id) { return envelo.setCorrlationId(id); }
solClient_returnCode_t PyEnvelo::setDeliveryToOne(bool toOne) { return envelo.setDeliveryToOne(toOne); }
