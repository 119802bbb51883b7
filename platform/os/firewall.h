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

// The class and interface ids at their published values. Defined here, one per program as
// inline variables, so that no module holds a second exported copy.
inline constexpr CLSID CLSID_NetFwMgr = {
    0x304ce942, 0x6e39, 0x40d8, {0x94, 0x3a, 0xb9, 0x13, 0xc4, 0x0c, 0x9c, 0xd4}};
inline constexpr CLSID CLSID_NetFwAuthorizedApplication = {
    0xec9846b3, 0x2762, 0x4a6b, {0xa2, 0x14, 0x6a, 0xcb, 0x60, 0x34, 0x62, 0xd2}};
inline constexpr IID IID_INetFwMgr = {
    0xf7898af5, 0xcac4, 0x4632, {0xa2, 0xec, 0xda, 0x06, 0xe5, 0x11, 0x1a, 0xf2}};
inline constexpr IID IID_INetFwPolicy = {
    0xd46d2478, 0x9ac9, 0x4008, {0x9d, 0xc7, 0x55, 0x63, 0xce, 0x55, 0x36, 0xcc}};
inline constexpr IID IID_INetFwProfile = {
    0x174a0dda, 0xe9f9, 0x449d, {0x99, 0x3b, 0x21, 0xab, 0x66, 0x7c, 0xa4, 0x56}};
inline constexpr IID IID_INetFwAuthorizedApplications = {
    0x644efd52, 0xccf9, 0x486c, {0x97, 0xa2, 0x39, 0xf3, 0x52, 0x57, 0x0b, 0x30}};
inline constexpr IID IID_INetFwAuthorizedApplication = {
    0xb5e64ffa, 0xc2c5, 0x444e, {0xa3, 0x01, 0xfb, 0x5e, 0x00, 0x01, 0x80, 0x50}};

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
