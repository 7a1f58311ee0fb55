#!/usr/bin/env python3
"""Writes proxy.json: known answers for MTProxy connections, from the byte-level description of
proxies in ../PROTOCOL.md (section 11) and the obfuscated transport (section 2), with Python's
hashlib/hmac and the `cryptography` package's AES-CTR. Nothing here comes from quillpost's code.

    /usr/bin/python3 proxy_vectors.py      (rewrites proxy.json next to this script)

Inputs are deterministic: det(label, n) is SHA256("proxy-vectors/<label>/<i>") in counter mode.
"""
import hashlib
import hmac
import json
import os
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))


def det(label, n):
    out = b''
    i = 0
    while len(out) < n:
        out += hashlib.sha256(f'proxy-vectors/{label}/{i}'.encode()).digest()
        i += 1
    return out[:n]


def aes_ctr(key, iv, data):
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def forbidden(init):
    first = struct.unpack('<I', init[:4])[0]
    return (init[0] == 0xef or first in (0x44414548, 0x54534f50, 0x20544547, 0x4954504f, 0x02010316,
                                         0xdddddddd, 0xeeeeeeee) or init[4:8] == bytes(4))


def obfuscated_case(name, secret_text, dc):
    """An MTProxy connection's 64-byte header: tag, DC id, keys hashed with the 16-byte key."""
    secret = bytes.fromhex(secret_text)
    if len(secret) == 16:
        key, tag = secret, b'\xee' * 4            # plain: any tag; intermediate here
    elif len(secret) == 17 and secret[0] == 0xdd:
        key, tag = secret[1:], b'\xdd' * 4        # padded intermediate required
    else:
        assert len(secret) >= 18 and secret[0] == 0xee
        key, tag = secret[1:17], b'\xdd' * 4      # fake TLS carries padded intermediate
    i = 0
    while True:
        init = det(f'{name}/init/{i}', 64)
        if not forbidden(init):
            break
        i += 1
    with_tag = init[:56] + tag + struct.pack('<h', dc) + init[62:]
    rev = with_tag[::-1]
    enc_key = hashlib.sha256(with_tag[8:40] + key).digest()
    dec_key = hashlib.sha256(rev[8:40] + key).digest()
    encrypted = aes_ctr(enc_key, with_tag[40:56], with_tag)
    # The first packet after the header continues the same keystream at offset 64.
    payload = det(f'{name}/payload', 40)
    frame = struct.pack('<I', len(payload)) + payload
    stream = aes_ctr(enc_key, with_tag[40:56], with_tag + frame)
    # A server reply: intermediate frame of a 4-byte transport error, keystream from offset 0.
    reply_plain = struct.pack('<I', 4) + struct.pack('<i', -444)
    reply = aes_ctr(dec_key, rev[40:56], reply_plain)
    return dict(secret=secret_text, dc_id=dc, random_init=init.hex(), init_with_tag=with_tag.hex(),
                encrypt_key=enc_key.hex(), encrypt_iv=with_tag[40:56].hex(),
                decrypt_key=dec_key.hex(), decrypt_iv=rev[40:56].hex(),
                header_sent=(with_tag[:56] + encrypted[56:64]).hex(),
                first_payload=payload.hex(), first_frame_sent=stream[64:].hex(),
                reply_received=reply.hex(), reply_plain=reply_plain.hex())


def client_hello_template(domain):
    """A 517-byte ClientHello record with a zero random (section 11, fake TLS step 1)."""
    def ext(t, body):
        return struct.pack('>HH', t, len(body)) + body
    sni = struct.pack('>H', len(domain) + 3) + b'\x00' + struct.pack('>H', len(domain)) + domain
    exts = ext(0x0a0a, b'') + ext(0, sni) + ext(0x0010, b'\x00\x0c\x02h2\x08http/1.1') + \
        ext(0x002b, b'\x04\x03\x04\x03\x03') + \
        ext(0x0033, b'\x00\x24\x00\x1d\x00\x20' + det('hello/x25519', 32))
    body = b'\x03\x03' + bytes(32) + b'\x20' + det('hello/session', 32) + \
        b'\x00\x04\x13\x01\x13\x02' + b'\x01\x00'
    fixed = 5 + 4 + len(body) + 2 + len(exts) + 4
    exts += ext(0x0015, bytes(517 - fixed))
    body += struct.pack('>H', len(exts)) + exts
    hs = b'\x01' + struct.pack('>I', len(body))[1:] + body
    record = b'\x16\x03\x01' + struct.pack('>H', len(hs)) + hs
    assert len(record) == 517 and record[:9] == bytes.fromhex('1603010200010001fc')
    return record


def fake_tls_case():
    key = det('tls/key', 16)
    domain = b'example.com'
    unix_time = 1766000000
    template = client_hello_template(domain)
    mac = bytearray(hmac.new(key, template, hashlib.sha256).digest())
    for i in range(4):
        mac[28 + i] ^= (unix_time >> (8 * i)) & 0xff
    hello = template[:11] + bytes(mac) + template[43:]
    client_random = bytes(mac)
    # The server's answer: ServerHello record, ChangeCipherSpec, one application-data record.
    server_hello = b'\x02\x00\x00\x46\x03\x03' + bytes(32) + b'\x20' + det('tls/sid', 32) + b'\x13\x01\x00' + \
        b'\x00\x00'
    answer_zero = b'\x16\x03\x03' + struct.pack('>H', len(server_hello)) + server_hello + \
        bytes.fromhex('140303000101') + b'\x17\x03\x03' + struct.pack('>H', 100) + det('tls/data', 100)
    server_random = hmac.new(key, client_random + answer_zero, hashlib.sha256).digest()
    answer = answer_zero[:11] + server_random + answer_zero[43:]
    return dict(key=key.hex(), secret='ee' + key.hex() + domain.hex(), domain=domain.decode(),
                unix_time=unix_time, hello_zero_random=template.hex(), hello_sent=hello.hex(),
                client_random=client_random.hex(), answer=answer.hex(),
                tunnel_first_records=(bytes.fromhex('140303000101') + b'\x17\x03\x03' +
                                      struct.pack('>H', 5) + b'hello').hex())


def main():
    out = dict(
        description='MTProxy known answers from PROTOCOL.md sections 2 and 11, computed by proxy_vectors.py '
                    '(hashlib, hmac, cryptography AES-CTR). Hex strings; dc ids as int16.',
        obfuscated=[
            obfuscated_case('plain', det('secret/plain', 16).hex(), 2),
            obfuscated_case('padded', 'dd' + det('secret/padded', 16).hex(), 4),
            obfuscated_case('media', 'dd' + det('secret/media', 16).hex(), -2),
            obfuscated_case('test-dc', det('secret/test', 16).hex(), 10003),
            obfuscated_case('fake-tls', 'ee' + det('secret/tls', 16).hex() + b'example.com'.hex(), 5),
        ],
        fake_tls=fake_tls_case(),
    )
    with open(os.path.join(HERE, 'proxy.json'), 'w') as f:
        json.dump(out, f, indent=1)
        f.write('\n')


if __name__ == '__main__':
    main()
