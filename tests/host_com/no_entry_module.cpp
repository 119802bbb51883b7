// A module without DllGetClassObject: the run time must refuse to create from it.
extern "C" __attribute__((visibility("default"))) int NotAComServer() {
    return 1;
}
