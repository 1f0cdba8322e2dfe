// The one layer over libserialport: only its port listing is used (it
// cannot open pseudo-terminals, so the line itself goes through termios).
#include "serial/ports.hpp"

#include <libserialport.h>

namespace qarn::serial {
namespace {

std::optional<std::string> text_of(const char* s) {
    if (!s || !*s) return std::nullopt;
    return std::string(s);
}

} // namespace

std::vector<Enumerated> enumerate() {
    std::vector<Enumerated> out;
    struct sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK) return out;
    for (struct sp_port** p = list; p && *p; ++p) {
        Enumerated e;
        const char* name = sp_get_port_name(*p);
        if (!name) continue;
        e.name = name;
        switch (sp_get_port_transport(*p)) {
        case SP_TRANSPORT_USB:
            e.kind = Enumerated::Kind::Usb;
            e.product = text_of(sp_get_port_usb_product(*p));
            e.manufacturer = text_of(sp_get_port_usb_manufacturer(*p));
            break;
        case SP_TRANSPORT_BLUETOOTH: e.kind = Enumerated::Kind::Bluetooth; break;
        case SP_TRANSPORT_NATIVE: e.kind = Enumerated::Kind::Other; break;
        }
        out.push_back(std::move(e));
    }
    sp_free_port_list(list);
    return out;
}

} // namespace qarn::serial
