// anchor_module.cpp: the module _envelo_bench_anchor, the benchmarks' anchors
// for envelo's header properties and constructors.
//
// It registers a class shaped like envelo.Envelo and one shaped like
// envelo.Destination, bound the same way (default holder, def_property with
// member functions, constructors with the same arguments and defaults), whose
// members do nothing but read or store a field: whatever envelo costs beyond
// them is the cost of the message itself.
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

enum class AnchorDestinationType : int { Null = -1, Topic = 0, Queue = 1 };

struct AnchorDestination {
    AnchorDestination(const std::string& dest, AnchorDestinationType dest_type) : dest(dest), dest_type(dest_type) {}

    std::string dest;
    AnchorDestinationType dest_type;
};

// What a message's headers hold, on the heap as a message would be.
struct AnchorHeaders {
    AnchorDestination destination{"", AnchorDestinationType::Null};
    unsigned int cos = 1;
};

// Same layout as the envelo wrapper: one owned heap record, two more pointers.
class AnchorMessage {
public:
    AnchorMessage() : headers(std::make_unique<AnchorHeaders>()) {}

    AnchorDestination getDestination() { return headers->destination; }
    void setDestination(AnchorDestination d) { headers->destination = std::move(d); }
    unsigned int getCOS() { return headers->cos; }
    void setCOS(unsigned int cos) { headers->cos = cos; }

private:
    std::unique_ptr<AnchorHeaders> headers;
    [[maybe_unused]] void* spare1 = nullptr;
    [[maybe_unused]] void* spare2 = nullptr;
};

}  // namespace

PYBIND11_MODULE(_envelo_bench_anchor, m) {
    m.doc() = "No-op classes shaped like envelo's, the anchors of make bench.";

    py::enum_<AnchorDestinationType>(m, "DestinationType", py::arithmetic())
        .value("Null", AnchorDestinationType::Null)
        .value("Topic", AnchorDestinationType::Topic)
        .value("Queue", AnchorDestinationType::Queue)
        .export_values();

    py::class_<AnchorDestination>(m, "Destination")
        .def(py::init<const std::string&, AnchorDestinationType>(), py::arg("dest"),
             py::arg("dest_type") = AnchorDestinationType::Topic)
        .def_readwrite("dest_type", &AnchorDestination::dest_type)
        .def_readwrite("dest", &AnchorDestination::dest);

    py::class_<AnchorMessage>(m, "Message")
        .def(py::init<>())
        .def_property("dest", &AnchorMessage::getDestination, &AnchorMessage::setDestination)
        .def_property("cos", &AnchorMessage::getCOS, &AnchorMessage::setCOS);
}
