// Placeholder until the device-information stand-in lands.
extern "C" int informgetdata_placeholder() { return 0; }
