// Kept for page scripts written against them; nothing reads them.
var AUTH_TOKEN = "";
var PORT = 0;

// Outside services. Each address is empty by default, and an empty address means the
// page loads and calls nothing there (no analytics, no pinger, no advertising).
var QuarnServices = {
    // Host of the maker's analytics collector, e.g. "http://collector.example"; events go to
    // its path "/2/collect/2".
    collectorHost: "",
    // Host of the portal API; the pinger asks its "/registry/2/whereami.json".
    portalApiHost: "",
    // Portal pages linked from the greeting block.
    portalHost: "",
    // The advertising network's request address and its placement parameters.
    advRequestUrl: "",
    advSite: "",
    advTarget: "",
    advBt: "",
    advPz: "",
    advBannerPlacement: ""
};
