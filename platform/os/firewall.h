// The firewall's authorised applications: the Windows Firewall COM interfaces (netfw.h) on
// Windows; on the host, their declarations in the documented shape and a stand-in that
// keeps the applications in the registry. Reached through CoCreateInstance(CLSID_NetFwMgr)
// → LocalPolicy → CurrentProfile → AuthorizedApplications in both builds.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/wintypes.h"

#ifdef _WIN32
#include <netfw.h>
#else

// Enumerations are int-sized as in the platform's headers; a fixed type lets the objects
// check any value a caller passes.
enum NET_FW_PROFILE_TYPE : int {
    NET_FW_PROFILE_DOMAIN = 0,
    NET_FW_PROFILE_STANDARD = 1,
    NET_FW_PROFILE_CURRENT = 2,
    NET_FW_PROFILE_TYPE_MAX = 3,
};

enum NET_FW_IP_VERSION : int {
    NET_FW_IP_VERSION_V4 = 0,
    NET_FW_IP_VERSION_V6 = 1,
    NET_FW_IP_VERSION_ANY = 2,
    NET_FW_IP_VERSION_MAX = 3,
};

enum NET_FW_SCOPE : int {
    NET_FW_SCOPE_ALL = 0,
    NET_FW_SCOPE_LOCAL_SUBNET = 1,
    NET_FW_SCOPE_CUSTOM = 2,
    NET_FW_SCOPE_MAX = 3,
};

enum NET_FW_IP_PROTOCOL : int {
    NET_FW_IP_PROTOCOL_TCP = 6,
    NET_FW_IP_PROTOCOL_UDP = 17,
};

// Profile parts the stand-in does not model; only pointers to them cross its interfaces.
struct INetFwRemoteAdminSettings;
struct INetFwIcmpSettings;
struct INetFwOpenPorts;
struct INetFwServices;

struct INetFwAuthorizedApplication : IDispatch {
    STDMETHOD(get_Name)(BSTR* name) PURE;
    STDMETHOD(put_Name)(BSTR name) PURE;
    STDMETHOD(get_ProcessImageFileName)(BSTR* imageFileName) PURE;
    STDMETHOD(put_ProcessImageFileName)(BSTR imageFileName) PURE;
    STDMETHOD(get_IpVersion)(NET_FW_IP_VERSION* ipVersion) PURE;
    STDMETHOD(put_IpVersion)(NET_FW_IP_VERSION ipVersion) PURE;
    STDMETHOD(get_Scope)(NET_FW_SCOPE* scope) PURE;
    STDMETHOD(put_Scope)(NET_FW_SCOPE scope) PURE;
    STDMETHOD(get_RemoteAddresses)(BSTR* remoteAddrs) PURE;
    STDMETHOD(put_RemoteAddresses)(BSTR remoteAddrs) PURE;
    STDMETHOD(get_Enabled)(VARIANT_BOOL* enabled) PURE;
    STDMETHOD(put_Enabled)(VARIANT_BOOL enabled) PURE;

protected:
    ~INetFwAuthorizedApplication() = default;
};

struct INetFwAuthorizedApplications : IDispatch {
    STDMETHOD(get_Count)(LONG* count) PURE;
    STDMETHOD(Add)(INetFwAuthorizedApplication* app) PURE;
    STDMETHOD(Remove)(BSTR imageFileName) PURE;
    STDMETHOD(Item)(BSTR imageFileName, INetFwAuthorizedApplication** app) PURE;
    STDMETHOD(get__NewEnum)(IUnknown** newEnum) PURE;

protected:
    ~INetFwAuthorizedApplications() = default;
};

struct INetFwProfile : IDispatch {
    STDMETHOD(get_Type)(NET_FW_PROFILE_TYPE* type) PURE;
    STDMETHOD(get_FirewallEnabled)(VARIANT_BOOL* enabled) PURE;
    STDMETHOD(put_FirewallEnabled)(VARIANT_BOOL enabled) PURE;
    STDMETHOD(get_ExceptionsNotAllowed)(VARIANT_BOOL* notAllowed) PURE;
    STDMETHOD(put_ExceptionsNotAllowed)(VARIANT_BOOL notAllowed) PURE;
    STDMETHOD(get_NotificationsDisabled)(VARIANT_BOOL* disabled) PURE;
    STDMETHOD(put_NotificationsDisabled)(VARIANT_BOOL disabled) PURE;
    STDMETHOD(get_UnicastResponsesToMulticastBroadcastDisabled)(VARIANT_BOOL* disabled) PURE;
    STDMETHOD(put_UnicastResponsesToMulticastBroadcastDisabled)(VARIANT_BOOL disabled) PURE;
    STDMETHOD(get_RemoteAdminSettings)(INetFwRemoteAdminSettings** remoteAdminSettings) PURE;
    STDMETHOD(get_IcmpSettings)(INetFwIcmpSettings** icmpSettings) PURE;
    STDMETHOD(get_GloballyOpenPorts)(INetFwOpenPorts** openPorts) PURE;
    STDMETHOD(get_Services)(INetFwServices** services) PURE;
    STDMETHOD(get_AuthorizedApplications)(INetFwAuthorizedApplications** apps) PURE;

protected:
    ~INetFwProfile() = default;
};

struct INetFwPolicy : IDispatch {
    STDMETHOD(get_CurrentProfile)(INetFwProfile** profile) PURE;
    STDMETHOD(GetProfileByType)(NET_FW_PROFILE_TYPE profileType, INetFwProfile** profile) PURE;

protected:
    ~INetFwPolicy() = default;
};

struct INetFwMgr : IDispatch {
    STDMETHOD(get_LocalPolicy)(INetFwPolicy** localPolicy) PURE;
    STDMETHOD(get_CurrentProfileType)(NET_FW_PROFILE_TYPE* profileType) PURE;
    STDMETHOD(RestoreDefaults)() PURE;
    STDMETHOD(IsPortAllowed)
    (BSTR imageFileName, NET_FW_IP_VERSION ipVersion, LONG portNumber, BSTR localAddress,
     NET_FW_IP_PROTOCOL ipProtocol, VARIANT* allowed, VARIANT* restricted) PURE;
    STDMETHOD(IsIcmpTypeAllowed)
    (NET_FW_IP_VERSION ipVersion, BSTR localAddress, BYTE type, VARIANT* allowed,
     VARIANT* restricted) PURE;

protected:
    ~INetFwMgr() = default;
};

extern "C" const CLSID CLSID_NetFwMgr;
extern "C" const CLSID CLSID_NetFwAuthorizedApplication;
extern "C" const IID IID_INetFwMgr;
extern "C" const IID IID_INetFwPolicy;
extern "C" const IID IID_INetFwProfile;
extern "C" const IID IID_INetFwAuthorizedApplications;
extern "C" const IID IID_INetFwAuthorizedApplication;

namespace mmr::os {

// The host stand-in's classes, as the COM run time's built-in classes create them: the
// manager (CLSID_NetFwMgr) and a new, not yet added application
// (CLSID_NetFwAuthorizedApplication; defaults: enabled, scope all, any IP version, remote
// addresses "*"). Neither can be aggregated (CLASS_E_NOAGGREGATION).
HRESULT CreateHostFirewallManager(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateHostAuthorizedApplication(IUnknown* outer, REFIID riid, void** ppv);

// The stand-in keeps a profile's applications in the registry, one key per application
// below HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters
// \FirewallPolicy\StandardProfile\AuthorizedApplications\List" (DomainProfile for the
// domain profile), named by its image file name with '\' written as '/'.

}  // namespace mmr::os

#endif
