#!/usr/bin/env python3
"""Writes a tiny llama-architecture chat model with random weights as a GGUF file.

No model weights can be downloaded where the tests run, so the real llama-server is
given this instead: 2 layers, 64 dimensions, a small word vocabulary with SentencePiece
byte fallback and a ChatML template. It answers gibberish made of whole words, which is
all the tests need from it. The generator is seeded, so the file is the same byte for
byte on every run.

Random weights alone would sample control and byte tokens (invalid UTF-8, stray
markers) and might never stop. So one embedding dimension is held at a constant value
all the way to the output (every layer writes zero into it), and the output matrix's
column on that dimension becomes a per-token logit bias: control, byte and unknown
tokens far down, the end-of-turn token a little above the words (whose random logits
spread only a few hundredths) so that, with llama-server's default sampling, it is
drawn about once in 35 tokens and most replies end by themselves after some tens of
words.

Usage: PYTHONPATH=<llama.cpp>/gguf-py python3 make_tiny_gguf.py OUT.gguf
"""

import sys

import numpy as np
from gguf import GGUFWriter, TokenType

SEED = 20261217
N_EMBD = 64
N_HEAD = 4
N_FF = 128
N_LAYER = 2
N_CTX = 4096
BIAS_DIM = N_EMBD - 1  # the dimension held constant
BIAS_VALUE = 1.0  # its value in every embedding
WEIGHT_STD = 0.02

# Logit biases, in logit units after the final norm (see logit_scale below).
BANNED_BIAS = -40.0
END_BIAS = 0.1

CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n'}}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
)

WORDS = """
the of and to in is was it for on with as at by from this that be are or an not but
all can had her his one our out day get has him how man new now old see two way who
boy did its let put say she too use air end far few run set sun sea sky map key fire
river stone light night radio signal model local port token reply channel north south
east west quiet ready clear green amber signal station window field water storm cloud
bridge tower valley forest morning evening answer console relay beacon harbor summit
winter summer copper silver orange yellow purple simple gentle steady little bright
""".split()
PUNCTUATION = list(".,!?;:'-")
LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [chr(c) for c in range(ord("A"), ord("Z") + 1)]
DIGITS = [str(d) for d in range(10)]


def vocabulary():
    """Tokens, scores and types, in id order; and the ids of the special tokens."""
    tokens, scores, types = [], [], []

    def add(piece, score, kind):
        tokens.append(piece)
        scores.append(score)
        types.append(kind)
        return len(tokens) - 1

    ids = {
        "unk": add("<unk>", 0.0, TokenType.UNKNOWN),
        "bos": add("<s>", 0.0, TokenType.CONTROL),
        "eos": add("</s>", 0.0, TokenType.CONTROL),
        "im_start": add("<|im_start|>", 0.0, TokenType.CONTROL),
        "im_end": add("<|im_end|>", 0.0, TokenType.CONTROL),
    }
    for b in range(256):
        add(f"<0x{b:02X}>", 0.0, TokenType.BYTE)
    # Longer pieces score higher so the tokenizer prefers them when merging.
    add("\u2581", -1.0, TokenType.NORMAL)
    for piece in LETTERS + DIGITS + PUNCTUATION:
        add(piece, -2.0, TokenType.NORMAL)
    seen = set(tokens)
    for word in WORDS:
        piece = "\u2581" + word
        if piece not in seen:
            seen.add(piece)
            add(piece, float(len(word)), TokenType.NORMAL)
    return tokens, scores, types, ids


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_tiny_gguf.py OUT.gguf")
    out = sys.argv[1]
    rng = np.random.default_rng(SEED)
    tokens, scores, types, ids = vocabulary()
    n_vocab = len(tokens)

    def random(*shape):
        return (rng.standard_normal(shape) * WEIGHT_STD).astype(np.float32)

    writer = GGUFWriter(out, "llama")
    writer.add_name("tiny-chat")
    writer.add_context_length(N_CTX)
    writer.add_embedding_length(N_EMBD)
    writer.add_block_count(N_LAYER)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD)
    writer.add_rope_dimension_count(N_EMBD // N_HEAD)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(n_vocab)
    writer.add_file_type(0)  # all F32

    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_bos_token_id(ids["bos"])
    writer.add_eos_token_id(ids["eos"])
    writer.add_unk_token_id(ids["unk"])
    writer.add_eot_token_id(ids["im_end"])
    writer.add_add_bos_token(True)
    writer.add_add_eos_token(False)
    writer.add_add_space_prefix(True)
    writer.add_chat_template(CHAT_TEMPLATE)

    # numpy shapes are ggml's dimensions reversed: (rows = outputs, columns = inputs).
    embedding = random(n_vocab, N_EMBD)
    embedding[:, BIAS_DIM] = BIAS_VALUE
    writer.add_tensor("token_embd.weight", embedding)
    for layer in range(N_LAYER):
        blk = f"blk.{layer}"
        attn_out = random(N_EMBD, N_EMBD)
        ffn_down = random(N_EMBD, N_FF)
        # Nothing is added to the held dimension, so it reaches the output unchanged.
        attn_out[BIAS_DIM, :] = 0.0
        ffn_down[BIAS_DIM, :] = 0.0
        writer.add_tensor(f"{blk}.attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        writer.add_tensor(f"{blk}.attn_q.weight", random(N_EMBD, N_EMBD))
        writer.add_tensor(f"{blk}.attn_k.weight", random(N_EMBD, N_EMBD))
        writer.add_tensor(f"{blk}.attn_v.weight", random(N_EMBD, N_EMBD))
        writer.add_tensor(f"{blk}.attn_output.weight", attn_out)
        writer.add_tensor(f"{blk}.ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        writer.add_tensor(f"{blk}.ffn_gate.weight", random(N_FF, N_EMBD))
        writer.add_tensor(f"{blk}.ffn_up.weight", random(N_FF, N_EMBD))
        writer.add_tensor(f"{blk}.ffn_down.weight", ffn_down)
    writer.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))

    # After the final RMS norm the held dimension is about sqrt(N_EMBD) (it dominates the
    # vector), so a bias b needs b / sqrt(N_EMBD) in the output column.
    logit_scale = 1.0 / np.sqrt(N_EMBD)
    output = random(n_vocab, N_EMBD)
    bias = np.zeros(n_vocab, dtype=np.float32)
    for token_id, kind in enumerate(types):
        if kind != TokenType.NORMAL:
            bias[token_id] = BANNED_BIAS
    bias[ids["im_end"]] = END_BIAS
    output[:, BIAS_DIM] = bias * logit_scale
    writer.add_tensor("output.weight", output)

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main()
