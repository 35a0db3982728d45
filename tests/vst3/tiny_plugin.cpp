// A tiny VST3 plug-in for the tests: one stereo effect class that does nothing, its name and
// version set when it is built, so that a real host's scanner can say what it sees in a bundle.
// TINY_CRASH and TINY_HANG build the broken variants a load check must survive; TINY_FLOOD,
// TINY_ENDLESS, TINY_FORKS, TINY_CHATTY and TINY_COLD the hostile and odd ones (below).
#define INIT_CLASS_IID
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#if defined(_WIN32) && defined(TINY_FORKS)
#include <windows.h>
#elif !defined(_WIN32)
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef TINY_NAME
#define TINY_NAME "Echo Lab"
#endif
#ifndef TINY_VERSION
#define TINY_VERSION "1.0.0"
#endif

#if defined(_WIN32)
#define TINY_EXPORT extern "C" __declspec(dllexport)
#else
#define TINY_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#ifdef TINY_NEEDS_LIBRARY
extern "C" int kestrio_gone_library_answer();
#endif

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

const TUID kEffectId = INLINE_UID(0x4b657374, 0x72696f54, 0x696e7945, 0x66666563);

void copy_text(char8 *to, const char *from, std::size_t size)
{
    std::strncpy(to, from, size - 1);
    to[size - 1] = 0;
}

void copy_wide(TChar *to, const char *from, std::size_t size)
{
    std::size_t i = 0;
    for (; from[i] && i + 1 < size; ++i)
        to[i] = static_cast<TChar>(from[i]);
    to[i] = 0;
}

// One object: the component, its processor and its controller.
class Effect final : public IComponent, public IAudioProcessor, public IEditController
{
public:
    tresult PLUGIN_API queryInterface(const TUID iid, void **obj) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IComponent::iid)
            || FUnknownPrivate::iidEqual(iid, IPluginBase::iid))
            *obj = static_cast<IComponent *>(this);
        else if (FUnknownPrivate::iidEqual(iid, IAudioProcessor::iid))
            *obj = static_cast<IAudioProcessor *>(this);
        else if (FUnknownPrivate::iidEqual(iid, IEditController::iid))
            *obj = static_cast<IEditController *>(this);
        else {
            *obj = nullptr;
            return kNoInterface;
        }
        addRef();
        return kResultOk;
    }
    uint32 PLUGIN_API addRef() override { return ++_refs; }
    uint32 PLUGIN_API release() override
    {
        const uint32 left = --_refs;
        if (left == 0)
            delete this;
        return left;
    }

    tresult PLUGIN_API initialize(FUnknown *) override { return kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }

    // IComponent
    tresult PLUGIN_API getControllerClassId(TUID classId) override
    {
        std::memcpy(classId, kEffectId, sizeof(TUID));
        return kResultOk;
    }
    tresult PLUGIN_API setIoMode(IoMode) override { return kResultOk; }
    int32 PLUGIN_API getBusCount(MediaType type, BusDirection) override { return type == kAudio ? 1 : 0; }
    tresult PLUGIN_API getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo &bus) override
    {
        if (type != kAudio || index != 0)
            return kInvalidArgument;
        bus.mediaType = kAudio;
        bus.direction = dir;
        bus.channelCount = 2;
        copy_wide(bus.name, dir == kInput ? "Input" : "Output", 128);
        bus.busType = kMain;
        bus.flags = BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo(RoutingInfo &, RoutingInfo &) override { return kNotImplemented; }
    tresult PLUGIN_API activateBus(MediaType, BusDirection, int32, TBool) override { return kResultOk; }
    tresult PLUGIN_API setActive(TBool) override { return kResultOk; }
    tresult PLUGIN_API setState(IBStream *) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream *) override { return kResultOk; }

    // IAudioProcessor
    tresult PLUGIN_API setBusArrangements(SpeakerArrangement *, int32, SpeakerArrangement *, int32) override { return kResultOk; }
    tresult PLUGIN_API getBusArrangement(BusDirection, int32 index, SpeakerArrangement &arr) override
    {
        if (index != 0)
            return kInvalidArgument;
        arr = SpeakerArr::kStereo;
        return kResultOk;
    }
    tresult PLUGIN_API canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultOk : kResultFalse; }
    uint32 PLUGIN_API getLatencySamples() override { return 0; }
    tresult PLUGIN_API setupProcessing(ProcessSetup &) override { return kResultOk; }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    tresult PLUGIN_API process(ProcessData &) override { return kResultOk; }
    uint32 PLUGIN_API getTailSamples() override { return 0; }

    // IEditController
    tresult PLUGIN_API setComponentState(IBStream *) override { return kResultOk; }
    int32 PLUGIN_API getParameterCount() override { return 0; }
    tresult PLUGIN_API getParameterInfo(int32, ParameterInfo &) override { return kInvalidArgument; }
    tresult PLUGIN_API getParamStringByValue(ParamID, ParamValue, String128) override { return kInvalidArgument; }
    tresult PLUGIN_API getParamValueByString(ParamID, TChar *, ParamValue &) override { return kInvalidArgument; }
    ParamValue PLUGIN_API normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
    ParamValue PLUGIN_API plainParamToNormalized(ParamID, ParamValue v) override { return v; }
    ParamValue PLUGIN_API getParamNormalized(ParamID) override { return 0; }
    tresult PLUGIN_API setParamNormalized(ParamID, ParamValue) override { return kResultOk; }
    tresult PLUGIN_API setComponentHandler(IComponentHandler *) override { return kResultOk; }
    IPlugView *PLUGIN_API createView(FIDString) override { return nullptr; }

private:
    std::atomic<uint32> _refs{1};
};

class Factory : public IPluginFactory2
{
public:
    tresult PLUGIN_API queryInterface(const TUID iid, void **obj) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginFactory::iid)
            || FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid)) {
            *obj = this;
            addRef();
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // One factory for the module's life.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo *info) override
    {
        copy_text(info->vendor, "Kestrio", PFactoryInfo::kNameSize);
        copy_text(info->url, "https://example.invalid", PFactoryInfo::kURLSize);
        copy_text(info->email, "", PFactoryInfo::kEmailSize);
        info->flags = PFactoryInfo::kUnicode;
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return 1; }
    // The fields both forms of the class information share.
    template <typename Info> static void fill(Info *info)
    {
        std::memcpy(info->cid, kEffectId, sizeof(TUID));
        info->cardinality = PClassInfo::kManyInstances;
        copy_text(info->category, kVstAudioEffectClass, PClassInfo::kCategorySize);
        copy_text(info->name, TINY_NAME, PClassInfo::kNameSize);
    }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo *info) override
    {
        if (index != 0)
            return kInvalidArgument;
        fill(info);
        return kResultOk;
    }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2 *info) override
    {
        if (index != 0)
            return kInvalidArgument;
        fill(info);
        info->classFlags = 0;
        copy_text(info->subCategories, "Fx|Delay", PClassInfo2::kSubCategoriesSize);
        copy_text(info->vendor, "Kestrio", PClassInfo2::kVendorSize);
        copy_text(info->version, TINY_VERSION, PClassInfo2::kVersionSize);
        copy_text(info->sdkVersion, "VST 3.7", PClassInfo2::kVersionSize);
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void **obj) override
    {
        *obj = nullptr;
        if (!FUnknownPrivate::iidEqual(cid, kEffectId))
            return kNoInterface;
        auto *effect = new Effect;
        const tresult r = effect->queryInterface(iid, obj);
        effect->release();
        return r;
    }
};

} // namespace

#if !defined(_WIN32)
namespace {

// Where this binary is, as its loader found it.
std::string own_path()
{
    Dl_info info{};
    return ::dladdr(reinterpret_cast<void *>(&own_path), &info) && info.dli_fname ? info.dli_fname : "";
}

[[maybe_unused]] void print_block(std::FILE *to)
{
    static const std::string block(64 * 1024, 'x');
    std::fwrite(block.data(), 1, block.size(), to);
}

} // namespace
#endif

TINY_EXPORT IPluginFactory *PLUGIN_API GetPluginFactory()
{
#if defined(TINY_FLOOD)
    // 256 MiB on each output while it loads, then it works.
    for (int i = 0; i < 4096; ++i) {
        print_block(stdout);
        print_block(stderr);
    }
#elif defined(TINY_ENDLESS)
    for (;;)
        print_block(stdout);
#elif defined(TINY_FORKS) && defined(_WIN32)
    // A child that never ends: the same program on the same command line (the tests look for it),
    // which loads this plug-in again and waits there for ever.
    if (::GetEnvironmentVariableW(L"TINY_CHILD", nullptr, 0) > 0) {
        for (;;)
            ::Sleep(INFINITE);
    }
    ::SetEnvironmentVariableW(L"TINY_CHILD", L"1");
    wchar_t program[MAX_PATH];
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring line = ::GetCommandLineW();
    // The check's child waits for a word on its input before it loads a plug-in: given here.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (::CreatePipe(&read_end, &write_end, &inherit, 0)) {
        DWORD written = 0;
        ::WriteFile(write_end, "g", 1, &written, nullptr);
        ::CloseHandle(write_end);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = read_end;
        PROCESS_INFORMATION pi{};
        if (::CreateProcessW(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
        }
        ::CloseHandle(read_end);
    }
#elif defined(TINY_FORKS)
    // Three children that never end, each holding the probe's command line (the tests look for it).
    for (int i = 0; i < 3; ++i)
        if (::fork() == 0)
            for (;;)
                ::pause();
#elif defined(TINY_CHATTY)
    // A word without a line end while it loads, a line when it is unloaded, and its settings saved
    // in the user's home at load: all ordinary, and a host loads it.
    std::fputs("{\"loaded\":false,\"error\":\"from the plug-in\"", stdout);
    std::fflush(stdout);
    std::atexit([] { std::puts("goodbye from the plug-in"); });
    const char *home = std::getenv("HOME");
    if (!home)
        return nullptr;
    const std::string dir = std::string(home) + "/.config";
    ::mkdir(dir.c_str(), 0700);
    std::FILE *settings = std::fopen((dir + "/tiny-chatty.conf").c_str(), "w");
    if (!settings)
        return nullptr;
    std::fputs("loaded=1\n", settings);
    std::fclose(settings);
#elif defined(TINY_COLD)
    // Slow at its first load only: it hangs until a file beside it says it is warm.
    struct stat st{};
    while (::stat((own_path() + ".warm").c_str(), &st) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
#endif
#if defined(TINY_CRASH)
    *static_cast<volatile int *>(nullptr) = 1;
#elif defined(TINY_HANG)
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
#endif
#ifdef TINY_NEEDS_LIBRARY
    if (kestrio_gone_library_answer() != 42)
        return nullptr;
#endif
    static Factory factory;
    return &factory;
}

#if defined(_WIN32)
TINY_EXPORT bool InitDll() { return true; }
TINY_EXPORT bool ExitDll() { return true; }
#else
TINY_EXPORT bool ModuleEntry(void *) { return true; }
TINY_EXPORT bool ModuleExit() { return true; }
#endif
