// A library of its own for the page release test to open and close: code
// and read-only data on pages nothing else maps.
extern "C" const char* start_pages_probe() { return "probe"; }
