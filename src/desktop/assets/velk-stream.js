// Cuts the desktop's video stream (FLV with H.264, or IVF with VP9) into pictures for the
// browser's video decoder. Bytes arrive in pieces of any size; each picture is handed on as soon
// as its last byte is there.

function hex2(b) {
  return b.toString(16).padStart(2, "0");
}

// True when a VP9 picture is a key picture (uncompressed header: frame marker, profile,
// show-existing-frame, frame type).
export function vp9Key(pic) {
  if (!pic || pic.length === 0) return false;
  const b = pic[0];
  if (b >> 6 !== 2) return false;
  const profile = ((b >> 5) & 1) | (((b >> 4) & 1) << 1);
  let bit = 3; // next bit index from the top of the byte (0 = top)
  if (profile === 3) bit += 1;
  const at = (i) => (pic[i >> 3] >> (7 - (i & 7))) & 1;
  if (at(bit)) return false; // shows an existing frame
  return at(bit + 1) === 0;
}

class BitReader {
  constructor(bytes) {
    this.b = bytes;
    this.i = 0;
  }
  bit() {
    if (this.i >= this.b.length * 8) throw new Error("SPS: short");
    const v = (this.b[this.i >> 3] >> (7 - (this.i & 7))) & 1;
    this.i++;
    return v;
  }
  bits(n) {
    let v = 0;
    for (let k = 0; k < n; k++) v = v * 2 + this.bit();
    return v;
  }
  ue() {
    let zeros = 0;
    while (this.bit() === 0) {
      zeros++;
      if (zeros > 31) throw new Error("SPS: bad number");
    }
    return 2 ** zeros - 1 + this.bits(zeros);
  }
  se() {
    const v = this.ue();
    return v & 1 ? (v + 1) / 2 : -(v / 2);
  }
}

function unescape(nal) {
  const out = [];
  for (let i = 0; i < nal.length; i++) {
    if (i >= 2 && nal[i] === 3 && nal[i - 1] === 0 && nal[i - 2] === 0 && i + 1 < nal.length && nal[i + 1] <= 3) continue;
    out.push(nal[i]);
  }
  return out;
}

function escape(raw) {
  const out = [];
  let zeros = 0;
  for (const b of raw) {
    if (zeros >= 2 && b <= 3) {
      out.push(3);
      zeros = 0;
    }
    out.push(b);
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return Uint8Array.from(out);
}

function skipScalingList(r, size) {
  let last = 8;
  let next = 8;
  for (let j = 0; j < size; j++) {
    if (next !== 0) next = (last + r.se() + 256) % 256;
    last = next === 0 ? last : next;
  }
}

// The SPS (with its header byte) rewritten to say that pictures are never reordered, so a
// hardware decoder hands each picture out at once. Unchanged when it cannot or need not be.
export function noReorder(sps) {
  try {
    const raw = unescape(sps);
    const r = new BitReader(raw);
    r.bits(8); // NAL header
    const profile = r.bits(8);
    r.bits(16); // constraint flags, level
    r.ue(); // sps id
    if ([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135].includes(profile)) {
      const chroma = r.ue();
      if (chroma === 3) r.bit();
      r.ue();
      r.ue();
      r.bit();
      if (r.bit()) return sps; // its own scaling lists
    }
    r.ue(); // log2 max frame num
    const poc = r.ue();
    if (poc === 0) r.ue();
    else if (poc === 1) {
      r.bit();
      r.se();
      r.se();
      const n = r.ue();
      for (let k = 0; k < n; k++) r.se();
    }
    const refFrames = r.ue();
    r.bit();
    r.ue();
    r.ue();
    if (!r.bit()) r.bit();
    r.bit();
    if (r.bit()) {
      r.ue();
      r.ue();
      r.ue();
      r.ue();
    }
    if (!r.bit()) return sps; // no VUI
    // The bitstream restriction flag is the last VUI bit: the bit before the stop bit.
    let stop = raw.length * 8 - 1;
    while (stop >= 0 && ((raw[stop >> 3] >> (7 - (stop & 7))) & 1) === 0) stop--;
    const flagAt = stop - 1;
    if (flagAt < r.i) return sps;
    if ((raw[flagAt >> 3] >> (7 - (flagAt & 7))) & 1) return sps;
    const bits = [];
    for (let k = 0; k < flagAt; k++) bits.push((raw[k >> 3] >> (7 - (k & 7))) & 1);
    const put = (v, n) => {
      for (let k = n - 1; k >= 0; k--) bits.push((v >> k) & 1);
    };
    const ue = (v) => {
      const x = v + 1;
      const n = 32 - Math.clz32(x);
      put(0, n - 1);
      put(x, n);
    };
    bits.push(1); // bitstream_restriction_flag
    bits.push(1); // motion_vectors_over_pic_boundaries
    ue(2);
    ue(1);
    ue(16);
    ue(16);
    ue(0); // max_num_reorder_frames
    ue(Math.max(1, refFrames));
    bits.push(1);
    while (bits.length % 8) bits.push(0);
    const out = [];
    for (let k = 0; k < bits.length; k += 8) {
      let v = 0;
      for (let j = 0; j < 8; j++) v = v * 2 + bits[k + j];
      out.push(v);
    }
    return escape(out);
  } catch {
    return sps;
  }
}

// The avcC decoder setup with every SPS passed through noReorder.
export function avcNoReorder(cfg) {
  if (cfg.length < 7) return cfg;
  const count = cfg[5] & 0x1f;
  const out = Array.from(cfg.subarray(0, 5));
  out.push(0xe0 | count);
  let at = 6;
  for (let k = 0; k < count; k++) {
    if (at + 2 > cfg.length) return cfg;
    const len = (cfg[at] << 8) | cfg[at + 1];
    const sps = noReorder(cfg.subarray(at + 2, at + 2 + len));
    out.push(sps.length >> 8, sps.length & 0xff, ...sps);
    at += 2 + len;
  }
  for (; at < cfg.length; at++) out.push(cfg[at]);
  return Uint8Array.from(out);
}

export function createStreamParser(onConfig, onFrame) {
  let buf = new Uint8Array(0);
  let pos = 0;
  let kind = null;
  let headerDone = false;
  let configured = false;
  let width = 0;
  let height = 0;
  const have = (n) => buf.length - pos >= n;

  function flv() {
    if (!headerDone) {
      if (!have(9)) return false;
      const len = ((buf[pos + 5] << 24) | (buf[pos + 6] << 16) | (buf[pos + 7] << 8) | buf[pos + 8]) >>> 0;
      if (!have(len + 4)) return false;
      pos += len + 4;
      headerDone = true;
    }
    if (!have(11)) return false;
    const type = buf[pos];
    const size = (buf[pos + 1] << 16) | (buf[pos + 2] << 8) | buf[pos + 3];
    if (!have(11 + size + 4)) return false;
    const body = buf.subarray(pos + 11, pos + 11 + size);
    pos += 11 + size + 4;
    if (type !== 9 || body.length < 5) return true;
    const codec = body[0] & 0x0f;
    if (codec !== 7) throw new Error("FLV: not H.264 (codec " + codec + ")");
    const key = body[0] >> 4 === 1;
    if (body[1] === 0) {
      const cfg = body.subarray(5);
      if (cfg.length < 4) throw new Error("FLV: short decoder setup");
      configured = true;
      onConfig({ codec: "avc1." + hex2(cfg[1]) + hex2(cfg[2]) + hex2(cfg[3]), description: avcNoReorder(cfg.slice()) });
    } else if (body[1] === 1 && body.length > 5) {
      if (!configured) throw new Error("FLV: picture before the decoder setup");
      onFrame({ key, data: body.slice(5) });
    }
    return true;
  }

  function ivf() {
    if (!headerDone) {
      if (!have(32)) return false;
      const sig = String.fromCharCode(buf[pos + 8], buf[pos + 9], buf[pos + 10], buf[pos + 11]);
      if (sig !== "VP90") throw new Error("IVF: not VP9");
      width = buf[pos + 12] | (buf[pos + 13] << 8);
      height = buf[pos + 14] | (buf[pos + 15] << 8);
      pos += 32;
      headerDone = true;
    }
    if (!have(12)) return false;
    const len = (buf[pos] | (buf[pos + 1] << 8) | (buf[pos + 2] << 16) | (buf[pos + 3] << 24)) >>> 0;
    if (!have(12 + len)) return false;
    const pic = buf.slice(pos + 12, pos + 12 + len);
    pos += 12 + len;
    if (len === 0) return true;
    if (!configured) {
      configured = true;
      onConfig({ codec: "vp09.00." + (width * height <= 2228224 ? "41" : "51") + ".08", width, height });
    }
    onFrame({ key: vp9Key(pic), data: pic });
    return true;
  }

  return {
    get kind() {
      return kind;
    },
    push(chunk) {
      const add = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
      const next = new Uint8Array(buf.length + add.length);
      next.set(buf);
      next.set(add, buf.length);
      buf = next;
      if (kind === null) {
        if (!have(4)) return;
        const sig = String.fromCharCode(buf[0], buf[1], buf[2]);
        if (sig === "FLV") kind = "flv";
        else if (sig === "DKI") kind = "ivf";
        else throw new Error("stream: unknown format");
      }
      while (kind === "flv" ? flv() : ivf()) {
        // one tag or picture per turn
      }
      if (pos > 1 << 20) {
        buf = buf.slice(pos);
        pos = 0;
      }
    },
  };
}
