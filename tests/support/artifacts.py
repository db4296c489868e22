"""Reading built artifacts: the dynamic symbols a shared object defines, and the fat binary a kernel
library embeds (its header fields and the kernel symbols of its ELF image)."""
import struct
import subprocess

FATBIN_MAGIC = 0xBA55ED50


def defined_dynamic_symbols(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                         check=True).stdout
    return sorted(line.split()[-1] for line in out.splitlines() if line.strip())


def embedded_fatbins(path):
    """Every CUDA fat binary inside a file: (header fields, entries), found by its magic."""
    blob = read_bytes(path)
    found = []
    at = blob.find(struct.pack("<I", FATBIN_MAGIC))
    while at >= 0:
        magic, version, header_size, payload_size = struct.unpack_from("<IHHQ", blob, at)
        if version == 1 and header_size == 16:
            entries = []
            offset = at + header_size
            end = offset + payload_size
            while offset < end:
                kind, entry_version, entry_header, entry_payload = struct.unpack_from("<HHIQ", blob, offset)
                arch, = struct.unpack_from("<I", blob, offset + 28)
                name_offset, name_size = struct.unpack_from("<II", blob, offset + 32)
                flags, = struct.unpack_from("<Q", blob, offset + 40)
                name = b""
                if name_size:
                    name = blob[offset + name_offset:offset + name_offset + name_size].split(b"\0")[0]
                image = blob[offset + entry_header:offset + entry_header + entry_payload]
                entries.append(dict(kind=kind, header_size=entry_header, arch=arch, name=name.decode(),
                                    flags=flags, image=image))
                offset += entry_header + entry_payload
            found.append((dict(version=version, header_size=header_size, payload_size=payload_size),
                          entries))
        at = blob.find(struct.pack("<I", FATBIN_MAGIC), at + 4)
    return found


def elf_function_symbols(image):
    """Names of the FUNC symbols in an ELF64 image's symbol table."""
    assert image[:4] == b"\x7fELF", "not an (uncompressed) ELF image"
    shoff, = struct.unpack_from("<Q", image, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", image, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", image, shoff + i * shentsize) for i in range(shnum)]
    names = []
    for sh in sections:
        if sh[1] != 2:  # SHT_SYMTAB
            continue
        offset, size, link, entsize = sh[4], sh[5], sh[6], sh[9]
        strtab = sections[link]
        for i in range(size // entsize):
            st_name, st_info = struct.unpack_from("<IB", image, offset + i * entsize)
            if st_info & 0xF == 2:  # STT_FUNC
                start = strtab[4] + st_name
                names.append(image[start:image.index(b"\0", start)].decode())
    return names


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()
