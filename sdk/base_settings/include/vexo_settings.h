/* Values the library needs but a product decides: built-in host names and
 * addresses, built-in keys and certificates, time-outs. Each has a
 * compiled-in default; a host replaces one by name before it starts the
 * library. Values are never logged.
 *
 * Names in use (default in brackets):
 *   "net.recv_stall_ms"  [5000] how long recv_nd_size waits without any
 *                        progress before it gives up
 *   "sf.key_block_key"   [built in] the 16-character key under which the
 *                        flash key-value store's key block is encrypted;
 *                        an area must always be opened with the value it
 *                        was prepared with
 *   "dns.endpoint_host"  [dns.vexo-cloud.example] host name of the cloud's
 *                        DNS endpoint, whose addresses the DNS cache knows
 *   "dns.region_addrs"   [documentation addresses] the endpoint's ten dotted
 *                        IPv4 addresses, comma-separated, for the regions
 *                        1, 2, 2, 2, 3, 3, 3, 4, 5, 5 in this order; a
 *                        missing or empty one leaves its row unused
 *   "tls.builtin_ca"     [none] PEM text of the CA certificate(s) that
 *                        certificate-mode TLS connects always trust (the CA
 *                        of the cloud's endpoint-discovery service) unless
 *                        the host sets a custom CA; a deployment sets it
 *   "kvs.backup_delay_ms" [120000] how long after the first change the
 *                        key-value store copies its data file to the backup
 *   "kvs.builtin_key"    [built in] the key-value store's 16-byte key as 32
 *                        hex digits; it serves only for data files written
 *                        before key files existed (new stores make a random
 *                        key of their own)
 *   "http.read_cap"      [1048576] the largest HTTP reply body, in bytes,
 *                        that is read whole into memory (downloads stream
 *                        and are not capped)
 *   "http.download_retry_ms" [5000] pause between the tries of a file or
 *                        picture download
 *   "http.recv_wait_ms"  [5000] how long one HTTP receive waits for data
 *   "kvs.journal_max_bytes" [1048576] how far the key-value store's journal
 *                        grows before the store syncs its data file and
 *                        starts the journal over; smaller saves storage,
 *                        larger syncs the data file less often
 *   "http.discovery_host" [dns.vexo-cloud.example] host (optionally with
 *                        ":port") of the endpoint-discovery service
 *   "http.regional_host" [dns-%s.vexo-cloud.example] host of the regional
 *                        discovery endpoint; "%s" stands for the region
 *   "http.dns_servers_ay", "http.dns_servers_eu", "http.dns_servers_other"
 *                        [documentation addresses] comma-separated dotted
 *                        IPv4 addresses of the HTTP-DNS servers per region
 *                        group (one for AY, three for the others)
 *   "http.dns_port_cert" [10443], "http.dns_port_psk" [20443] the HTTP-DNS
 *                        port in certificate and pre-shared-key modes
 *   "http.dns_tls_name"  [httpdns.vexo-cloud.example] the name the HTTP-DNS
 *                        servers' certificates must carry (they are reached
 *                        by address)
 *   "http.wechat_hosts"  [built in] the six hosts of the fixed endpoint set,
 *                        comma-separated: three API hosts, the TLS broker,
 *                        the plain broker, the speech service
 *   "http.dbauth_key"    [built in] the 16-character key of the database
 *                        authorisation call
 *   "dp.sync_wait_extra_ms" [5000] how much longer than its PUBACK
 *                        time-out a synchronous DP report waits for the
 *                        publish result before it gives up
 *   "mf.key_base", "mf.key_table" [built in] two 16-byte values as 32 hex
 *                        digits each; their bytewise sum is the key of the
 *                        factory key-value store (mf_kv_init), so every
 *                        device that reads the same factory data must use
 *                        the same pair
 *   "lan.key2_text", "lan.key3_text" [built in] the 16-character texts whose
 *                        MD5 digests are the LAN keys of the discovery and
 *                        cluster datagrams (2) and of LAN commands before
 *                        activation (3); they must match the apps and LAN
 *                        devices, and are read when the LAN server starts
 *   "lan.select_timeout_ms" [10000] the longest wait of the LAN server's
 *                        loop; it bounds how late the idle check, the
 *                        switch and a stop request are noticed
 *   "gw.actv_retry_s"    [60] once the quick attempts to pair (endpoints,
 *                        activation) are spent, the gateway holding a
 *                        pairing token tries again every so many seconds,
 *                        and at once when its network comes back
 *   "mqtt.max_inbound"   [1048576] the largest MQTT packet, in bytes, the
 *                        client takes from its broker; a larger one closes
 *                        the connection unread
 *   "mqtt.send_queue"    [64] how many asynchronous QoS-1 publishes wait
 *                        behind the 8 awaiting their acknowledgement before
 *                        a publish is refused
 *   "ctcc.key_nj"        [built in] the 16 characters whose bytes are the
 *                        AES-128 key of the regional carrier report until
 *                        the host gives the regional identity
 *   "ctcc.national_url", "ctcc.regional_url" [example hosts] the plain
 *                        "http" URLs of the national carrier report (host
 *                        alone) and of the regional one (port 9010, "/boot")
 *   "netcfg.mc_key"      [built in] the 16 lowercase letters and digits whose
 *                        bytes are the AES-128 key of the multicast pairing
 *                        format; the phone apps and other gateways must use
 *                        the same text
 *   "ap.key1_text"       [built in] the 16-character text whose MD5 digest is
 *                        the key of encrypted soft-AP pairing frames; it must
 *                        match the phone apps, and is read each time the
 *                        pairing receiver starts
 *   "ffc.passphrase"     [built in] the 16 characters whose MD5 digest is
 *                        the frame key of frame control; every device that
 *                        is to bind with the others must hold the same value
 *   "cmcc.app_key", "cmcc.password" [built in] the CMCC device-management
 *                        application key (10 characters) and password (its
 *                        SHA-256 is the AES-256 key of the identity fields),
 *                        until the host gives them with
 *                        vexo_operator_cmcc_reg_params
 *   "cmcc.dm_uri"        [example host] the "coap" URI of the CMCC
 *                        device-management server (port 5683, no path)
 *   "coap.ack_timeout_ms" [2000], "coap.max_retransmit" [4] how long a
 *                        confirmable CoAP request waits for its first
 *                        acknowledgement (at least 1000) and how often it
 *                        is sent again
 *                        before it counts as unanswered
 *   "orvalis.max_clients" [16] how many new devices an assisted-pairing
 *                        server serves at once; requests beyond are ignored
 *                        (each costs blocking cloud calls on "cmmod")
 */
#ifndef VEXO_SETTINGS_H
#define VEXO_SETTINGS_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Replaces the value of a named setting with a copy of value; NULL restores
 * the default. Call before the library starts: running services may have
 * read the old value already. 0, or -2 for an unknown name. */
VEXO_API i32 vexo_settings_set(const char *name, const char *value);

VEXO_EXTERN_C_END

#endif
