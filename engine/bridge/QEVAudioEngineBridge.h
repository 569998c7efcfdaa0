// The engine's single entry point for the rest of the application.
//
// The view model holds the one shared instance (`shared()`) and calls it for
// everything that touches audio: engine settings and the configuration JSON,
// live parameters, the device, application, plug-in and telemetry reports
// (JSON text), plug-in editors, state and thumbnails, the loopback ping, and
// installing or removing the virtual device driver.
//
// No operation throws: failures come back as results (false, "", "[]", an
// empty optional, -1) or as an error text through an optional out-parameter.
//
// Threads: the object has no lock of its own. The graph serialises its work
// with its own mutex. The reports that do not touch the graph (devices,
// applications, plug-in scans, icons), the driver state, the installation,
// the removal and the loopback ping may be called from any thread; the scans,
// the installation, the removal and the ping block for up to several seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qev {
class RouterGraph;
struct VirtualDeviceSpec;
}  // namespace qev

// Where the driver installation finds its pieces. The defaults are what the
// application uses; tests point them at a temporary root.
struct QEVDriverInstallSettings {
    // The administrator-script helper (our osascript stand-in). Empty: the
    // executable "osascript" in the folder of the running executable.
    std::string osascriptPath;
    // The audio server's plug-in folder the driver is copied into. Empty:
    // the running server's plug-in folder, else "/Library/Audio/Plug-Ins/HAL".
    std::string installFolder;
    // The application's resources folder, searched first for the bundled
    // driver. Empty: "Resources" in the folder of the running executable.
    std::string resourcesFolder;
    // The folder that holds the application, searched second. Empty: the
    // folder of the running executable. A bundle found in either folder is
    // installed only when it is the driver built with this application.
    std::string applicationFolder;
    // The wait for the audio server to load (or drop) the driver.
    int pollCount = 35;
    std::chrono::milliseconds pollInterval{100};
};

class QEVAudioEngineBridge {
public:
    // The driver's bundle name and the error texts of the installation.
    static constexpr const char* kDriverBundleName = "QEVVirodAzarov.driver";
    static constexpr const char* kDefaultInstallFolder = "/Library/Audio/Plug-Ins/HAL";
    static constexpr const char* kErrorBundleNotFound = "QEVVirodAzarov.driver not found in application bundle.";
    static constexpr const char* kErrorInstallTimeout =
        "Files copied to /Library/Audio/Plug-Ins/HAL, but coreaudiod has not reported QEVVirodAzarov.driver "
        "yet. Try rebooting or running install_driver.sh in Terminal.";
    static constexpr const char* kErrorUninstallTimeout =
        "Driver bundle was removed, but coreaudiod still reports QEVVirodAzarov.driver. A restart may be required.";
    static constexpr const char* kErrorAuthorizationCancelled = "Administrator authorization was cancelled.";
    static constexpr const char* kErrorAuthorizationFailed = "Administrator authorization failed.";
    static constexpr const char* kErrorHelperLaunch = "Unable to launch authorization helper.";
    static constexpr const char* kErrorScriptWrite = "Failed to write authorization script.";
    // Followed by the reason and a full stop.
    static constexpr const char* kErrorHelperUntrusted = "The authorization helper was not run: ";

    // The one instance, created on first use (thread-safe) and kept until
    // the process exits.
    static QEVAudioEngineBridge& shared();

    // Creates the graph (buffer 64 frames, 48000 Hz). Tests make their own
    // instances; the application uses `shared()`.
    QEVAudioEngineBridge();
    explicit QEVAudioEngineBridge(QEVDriverInstallSettings installSettings);
    // Stops every device client and capture, then destroys the graph.
    ~QEVAudioEngineBridge();
    QEVAudioEngineBridge(const QEVAudioEngineBridge&) = delete;
    QEVAudioEngineBridge& operator=(const QEVAudioEngineBridge&) = delete;

    // ---- Driver state, installation and removal ----

    // True when the driver is loaded and reports a version.
    bool isVirtualDriverLoaded();
    // The driver's version text, "" when it is not loaded.
    std::string virtualDriverVersion();
    // Copies the bundled driver into the audio server's plug-in folder with
    // administrator rights, restarts the audio server and waits until the
    // restarted server has loaded the driver. On failure false, and the error
    // text goes to `error` when it is given.
    bool installBundledDriver(std::string* error = nullptr);
    // Deletes the installed driver with administrator rights, restarts the
    // audio server and waits until the driver is gone. Succeeds also when
    // nothing was installed.
    bool uninstallDriver(std::string* error = nullptr);

    // ---- Reports (compact JSON arrays; "[]" when there is nothing) ----

    // Audio devices, hidden ones and ones without UID left out.
    std::string enumerateAudioDevicesJSON();
    // Running applications, playing ones first, then by name.
    std::string enumerateRunningAppsJSON();
    // Installed VST 3 effects; blocks for the whole scan.
    std::string scanVST3PluginsJSON();
    // Installed Audio Unit effects.
    std::string scanAUPluginsJSON();
    // The icon of the application with this bundle id as 64 x 64 PNG bytes;
    // empty optional for "" or when no icon is found.
    std::optional<std::vector<uint8_t>> iconPNGForBundleID(const std::string& bundleID);

    // ---- Configuration and live parameters ----

    // Engine block size and rate; they reach the devices at the next apply.
    void setBufferSize(uint32_t frames, double sampleRate);
    // Parses the engine configuration JSON (an array of virtual devices) and
    // applies it. False, with nothing applied, when the text is not UTF-8,
    // not JSON, or not an array at its top; false too when the graph fails
    // with an error while applying it.
    bool applyConfigurationJSON(const std::string& json);
    void setMasterVolume(float volume, const std::string& deviceID);
    void setSourceVolume(float volume, const std::string& sourceID, const std::string& deviceID);
    void setMonitorVolume(float volume, const std::string& monitorID, const std::string& deviceID);
    void setMixerChannel(uint32_t index, float fader, float pan, bool muted, const std::string& mixerID,
                         const std::string& deviceID);
    void setMixerMasterFader(float fader, const std::string& mixerID, const std::string& deviceID);
    void setMixerBypassed(bool bypassed, const std::string& mixerID, const std::string& deviceID);
    // Stops every device client and capture.
    void stopAll();
    // Captures applications that came (back) since their sources were
    // applied, and shows the sources of those that quit as missing (see
    // RouterGraph::refreshApplicationCaptures).
    void refreshApplicationCaptures();

    // ---- Plug-in access (nodes of either format) ----

    // False when no plug-in node has this id.
    bool openVST3Editor(const std::string& instanceID, const std::string& title);
    // The node's plug-in state as Base64, "" when not found.
    std::string captureVST3StateBase64(const std::string& instanceID);
    // The editor's thumbnail as PNG bytes; empty optional when there is none.
    std::optional<std::vector<uint8_t>> captureVST3ThumbnailPNG(const std::string& instanceID);

    // ---- Telemetry and the loopback ping ----

    // One object per virtual device, in the graph's order.
    std::string getTelemetryJSON();
    // Round trip of an impulse in samples, -1 on any failure.
    int32_t measureLoopbackPing(const std::string& outputUID, const std::string& inputUID);

    // ---- Helpers, public for the application's tools and tests ----

    // Runs `script` with /bin/sh and administrator rights through the
    // osascript helper. True when it ran and exited with status 0; otherwise
    // false and an error text in `error` when given.
    bool runAdminShellScript(const std::string& script, std::string* error = nullptr);
    // The folder the driver is installed into: the setting, else the running
    // audio server's plug-in folder, else "/Library/Audio/Plug-Ins/HAL".
    std::string installFolder() const;
    // The bundled driver the installation copies: the driver built with this
    // application in the resources folder, else beside the application; ""
    // when neither qualifies.
    std::string bundledDriverPath() const;
    // The device specs the configuration parser makes of `json`; empty
    // optional for the input faults that make the apply fail.
    static std::optional<std::vector<qev::VirtualDeviceSpec>> parseConfigurationJSON(const std::string& json);
    // The graph, for the engine's own tests.
    qev::RouterGraph& graph() { return *_graph; }
    const QEVDriverInstallSettings& installSettings() const { return _installSettings; }

private:
    std::unique_ptr<qev::RouterGraph> _graph;
    QEVDriverInstallSettings _installSettings;
};
