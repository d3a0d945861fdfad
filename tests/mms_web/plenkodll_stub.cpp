// Stand-in of the relay's account library for the MMS tests: the relay
// service always counts as running.
extern "C" __attribute__((visibility("default"))) int IsPlenkoServiceActive() {
  return 1;
}
