// Internal access to the settings: components read a value by key.
#pragma once

#include "vexo_types.h"

namespace vexo::settings {

enum class Key : u32 {
    NetRecvStallMs,
    SfKeyBlockKey,
    DnsEndpointHost,
    DnsRegionAddrs,
    TlsBuiltinCa,
    KvsBackupDelayMs,
    KvsBuiltinKey,
    HttpReadCap,
    HttpDownloadRetryMs,
    HttpRecvWaitMs,
    KvsJournalMaxBytes,
    HttpDiscoveryHost,
    HttpRegionalHost,
    HttpDnsServersAy,
    HttpDnsServersEu,
    HttpDnsServersOther,
    HttpDnsPortCert,
    HttpDnsPortPsk,
    HttpDnsTlsName,
    HttpWechatHosts,
    HttpDbauthKey,
    DpSyncWaitExtraMs,
    MfKeyBase,
    MfKeyTable,
    LanKey2Text,
    LanKey3Text,
    LanSelectTimeoutMs,
    GwActvRetryS,
    MqttMaxInbound,
    MqttSendQueue,
    CtccKeyNj,
    CtccNationalUrl,
    CtccRegionalUrl,
    NetcfgMcKey,
    ApKey1Text,
    UpgradeFindingGuardS,
    FfcPassphrase,
    CmccAppKey,
    CmccPassword,
    CmccDmUri,
    CoapAckTimeoutMs,
    CoapMaxRetransmit,
    OrvalisMaxClients,
    Count,  // keep last
};

// The current text of a setting; never NULL, valid for the whole process.
const char *str(Key key);
// The setting read as a decimal integer; the default when it does not parse.
i64 num(Key key);

}  // namespace vexo::settings
